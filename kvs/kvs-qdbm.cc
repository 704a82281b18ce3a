#include "kvs/kvs-qdbm.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvs/depot-file.h"
#include "kvs/depot-map.h"
#include "kvs/kvs.h"

namespace {

// A walk reads at most this much of each value.
constexpr int kWalkBufferSize = 1024;

// A key Depot returns from a walk, malloc'd by Depot.
struct DepotFree {
  void operator()(char *p) const { free(p); }
};
using DepotKey = std::unique_ptr<char, DepotFree>;

// The records that stores opened now read before they map their file.
long &read_budget() {
  static long reads = DepotMap::kBudgetByFileSize;
  return reads;
}

// The QDBM version whose files are opened now: the linked library's, or the
// one a test pretends.
std::optional<std::string> &pretended_version() {
  static std::optional<std::string> version;
  return version;
}

const char *qdbm_version() {
  if (pretended_version()) return pretended_version()->c_str();
  return dpversion != nullptr ? dpversion : "unknown";
}

// Whether stores opened now search their files by hand (the DepotMap) or
// leave every lookup, in-place overwrite and size probe to Depot's own
// calls. The hand-written search reads Depot's file layout, which only the
// versions it was checked against are known to have; the library is linked
// shared in the Debian package, so an upgrade of it can bring another
// version under an installed program.
bool map_reader_allowed() { return depot_layout_checked(qdbm_version()); }

// Lookups go through the file's reads and map; writes reserve their room
// first and overwrite a value of the same size in place (depot-file.h).
using QdbmStore = DepotFile;

QdbmStore *store_of(XFilterKVS *kvs) {
  return static_cast<QdbmStore *>(xfilter_kvs_get_handle(kvs));
}

DEPOT *depot_of(XFilterKVS *kvs) { return store_of(kvs)->get(); }

// The verify mode and what it has seen.
struct Verify {
  bool on = false;
  long lookups = 0;
  long mismatches = 0;
};

Verify &verify() {
  static Verify v;
  return v;
}

XFilterKVS *handle_for(DepotFile file) {
  auto *store = new QdbmStore(std::move(file));
  store->use_map(read_budget(), map_reader_allowed());
  return xfilter_kvs_handle_new(store->path().c_str(), store);
}

XFilterKVS *qdbm_open(const char *file) {
  // A writer waits for the lock without bound, as Depot's own open would,
  // but a termination signal still ends the wait.
  DepotFile opened = DepotFile::open_until(file, DepotMode::kCreate, -1,
                                           kQdbmNewStoreBuckets, true);
  if (!opened.ok()) return nullptr;
  return handle_for(std::move(opened));
}

int qdbm_close(XFilterKVS *kvs) {
  QdbmStore *store = store_of(kvs);
  int ret = store->close() ? 0 : -1;
  delete store;
  return ret;
}

std::string_view key_of(const char *key) { return key; }

std::string_view value_of(const void *value, int size) {
  return std::string_view(static_cast<const char *>(value),
                          size > 0 ? static_cast<size_t>(size) : 0);
}

int qdbm_insert(XFilterKVS *kvs, const char *key, const void *value, int size) {
  return store_of(kvs)->insert(key_of(key), value_of(value, size)) ? 0 : -1;
}

int qdbm_delete(XFilterKVS *kvs, const char *key) {
  return store_of(kvs)->remove(key_of(key)) ? 0 : -1;
}

int qdbm_update(XFilterKVS *kvs, const char *key, const void *value, int size) {
  return store_of(kvs)->put(key_of(key), value_of(value, size)) ? 0 : -1;
}

// What Depot's own lookup says: the number of bytes copied, or -1.
int depot_fetch(const QdbmStore *store, const char *key, void *buf, int size) {
  return store->get_value(key_of(key), buf, size);
}

// The same answer from the map, or -2 when the map cannot tell.
int map_fetch(QdbmStore *store, const DepotSearchKey &key, void *buf,
              int size) {
  if (size < 0) return -2;
  DepotRecord record = store->find(key);
  switch (record.found) {
    case DepotFind::kRecord: {
      int n = std::min(size, record.value_size);
      if (!store->map().copy_value(record, buf, n)) break;
      return n;
    }
    case DepotFind::kAbsent:
      return -1;
    case DepotFind::kUnknown:
      break;
  }
  return -2;
}

// Asks Depot too and counts a different answer; Depot's answer is returned.
// from_map is what map_fetch() returned, its bytes in buf.
int verified_fetch(QdbmStore *store, const char *key, void *buf, int size,
                   int from_map) {
  std::string mapped(static_cast<const char *>(buf),
                     from_map > 0 ? from_map : 0);
  int n = depot_fetch(store, key, buf, size);
  if (from_map == -2) return n;
  Verify &v = verify();
  v.lookups++;
  if (n != from_map || (n > 0 && memcmp(mapped.data(), buf, n) != 0))
    v.mismatches++;
  return n;
}

// The lookup of key, whose hashes are worked out in hashed.
int fetch_hashed(QdbmStore *store, const char *key,
                 const DepotSearchKey &hashed, void *buf, int size) {
  int n = map_fetch(store, hashed, buf, size);
  if (verify().on) return verified_fetch(store, key, buf, size, n);
  return n != -2 ? n : depot_fetch(store, key, buf, size);
}

int qdbm_fetch(XFilterKVS *kvs, const char *key, void *buf, int size) {
  return fetch_hashed(store_of(kvs), key, depot_search_key(key), buf, size);
}

// Whether both stores were opened by this engine: the pair operations are
// registered apart from the engine and could reach stores of another.
bool both_qdbm(XFilterKVS *first, XFilterKVS *second) {
  return first->engine.fetch == qdbm_fetch &&
         second->engine.fetch == qdbm_fetch;
}

// Both stores hash a key alike, and the second one's bucket is brought in
// while the first one is searched.
void qdbm_fetch_pair(XFilterKVS *first, XFilterKVS *second, const char *key,
                     void *first_buf, void *second_buf, int size,
                     int results[2]) {
  if (!both_qdbm(first, second)) {
    results[0] = first->engine.fetch(first, key, first_buf, size);
    results[1] = second->engine.fetch(second, key, second_buf, size);
    return;
  }
  DepotSearchKey hashed = depot_search_key(key);
  store_of(second)->prefetch(hashed.first_hash);
  results[0] = fetch_hashed(store_of(first), key, hashed, first_buf, size);
  results[1] = fetch_hashed(store_of(second), key, hashed, second_buf, size);
}

void qdbm_prefetch_pair(XFilterKVS *first, XFilterKVS *second,
                        const char *key) {
  if (!both_qdbm(first, second)) return;
  unsigned hash = depot_first_hash(key);
  store_of(first)->prefetch(hash);
  store_of(second)->prefetch(hash);
}

int qdbm_size(XFilterKVS *kvs) { return dprnum(depot_of(kvs)); }

int qdbm_foreach(XFilterKVS *kvs, XFilterKVSForeachFunc func, void *data) {
  DEPOT *depot = depot_of(kvs);
  if (!dpiterinit(depot)) return -1;
  char value[kWalkBufferSize];
  int key_size;
  for (;;) {
    DepotKey key(dpiternext(depot, &key_size));  // malloc'd by Depot
    // The iterator also ends on an error; only "no more records" is the end.
    if (key == nullptr) return dpecode == DP_ENOITEM ? 0 : -1;
    int value_size =
        dpgetwb(depot, key.get(), key_size, 0, sizeof(value), value);
    // A record the walk cannot read makes any total from it wrong.
    if (value_size < 0) return -1;
    if (func(kvs, key.get(), value, value_size, data) < 0) return 0;
  }
}

// The bucket count of a file created for a store of that size wish.
int buckets_for(int buckets) {
  if (buckets == XFILTER_KVS_FEW_RECORDS) return kDepotDefaultBuckets;
  return buckets > 0 ? buckets : kQdbmNewStoreBuckets;
}

DepotMode mode_for(int access) {
  switch (access) {
    case XFILTER_KVS_READ:
      return DepotMode::kRead;
    case XFILTER_KVS_UPDATE:
      return DepotMode::kWrite;
    default:
      return DepotMode::kCreate;
  }
}

XFilterKVS *qdbm_open_bounded(const char *file, int access, double lock_timeout,
                              int buckets, int *error) {
  // A reader takes Depot's shared lock and never creates, repairs or writes
  // anything: killing it at any moment leaves the file as it was.
  DepotFile opened = DepotFile::open_until(
      file, mode_for(access), depot_deadline_in(lock_timeout),
      buckets_for(buckets), access == XFILTER_KVS_WRITE);
  *error = opened.failure();
  if (!opened.ok()) return nullptr;
  return handle_for(std::move(opened));
}

int qdbm_sync(XFilterKVS *kvs) { return store_of(kvs)->sync() ? 0 : -1; }

int qdbm_walk(XFilterKVS *kvs, const XFilterKVSWalkFunc &visit) {
  return store_of(kvs)->walk(visit) ? 0 : -1;
}

int qdbm_info(XFilterKVS *kvs, XFilterKVSInfo *info) {
  QdbmStore *store = store_of(kvs);
  info->records = store->records();
  info->buckets = store->buckets();
  info->bytes = store->file_size();
  info->where = "QDBM file";
  return info->records < 0 ? -1 : 0;
}

// The new file is a copy of the old one's bytes, read through its own
// descriptor (no second descriptor of a locked file is ever closed), from
// which the records not kept are removed before Depot lays it out anew.
XFilterKVS *qdbm_rebuild(XFilterKVS *kvs, const char *file, int buckets,
                         const std::function<bool(std::string_view)> &keep) {
  std::string error;
  if (!depot_copy_file(store_of(kvs)->fd(), file, &error)) return nullptr;
  DepotFile fresh = DepotFile::open(file, DepotMode::kWrite, 0);
  bool ok = fresh.ok();
  if (ok && keep) {
    std::vector<std::string> dropped;
    ok = fresh.walk([&](std::string_view key, std::string_view) {
      if (!keep(key)) dropped.emplace_back(key);
      return true;
    });
    for (size_t i = 0; ok && i < dropped.size(); i++)
      ok = fresh.remove(dropped[i]);
  }
  if (ok) ok = fresh.optimize(buckets);
  if (!ok) {
    fresh.close();
    unlink(file);
    return nullptr;
  }
  return handle_for(std::move(fresh));
}

XFilterKVS *qdbm_create(const char *file, int records) {
  int buckets = records == XFILTER_KVS_FEW_RECORDS
                    ? kDepotDefaultBuckets
                    : depot_suggested_buckets(records);
  DepotFile fresh = DepotFile::open(file, DepotMode::kTrunc, 0, buckets);
  if (!fresh.ok()) return nullptr;
  return handle_for(std::move(fresh));
}

// The new file takes the old one's permissions, then its name.
int qdbm_replace(XFilterKVS *fresh, const char *file) {
  struct stat st;
  if (stat(file, &st) == 0) fchmod(store_of(fresh)->fd(), st.st_mode & 07777);
  return rename(xfilter_kvs_get_file(fresh), file) == 0 ? 0 : -1;
}

int qdbm_put(XFilterKVS *kvs, std::string_view key, std::string_view value) {
  return store_of(kvs)->put(key, value) ? 0 : -1;
}

int qdbm_remove(XFilterKVS *kvs, std::string_view key) {
  return store_of(kvs)->remove(key) ? 0 : -1;
}

const char *qdbm_last_error(void) { return dperrmsg(dpecode); }

int qdbm_repair(const char *file, double timeout, bool keep_copy,
                std::string *backup, std::string *error) {
  switch (depot_repair(file, depot_deadline_in(timeout), keep_copy, backup,
                       error)) {
    case RepairOutcome::kRepaired:
      return XFILTER_KVS_REPAIRED;
    case RepairOutcome::kNotBroken:
      return XFILTER_KVS_NOT_BROKEN;
    case RepairOutcome::kFailed:
      break;
  }
  return XFILTER_KVS_REPAIR_FAILED;
}

}  // namespace

void xfilter_kvs_qdbm_set_read_budget(long reads) {
  read_budget() = reads < 0 ? DepotMap::kBudgetByFileSize : reads;
}

void xfilter_kvs_qdbm_set_verify(int on) {
  verify() = Verify{on != 0, 0, 0};
  depot_map_searches() = 0;
}

long xfilter_kvs_qdbm_verified_lookups(void) { return verify().lookups; }

long xfilter_kvs_qdbm_verify_mismatches(void) { return verify().mismatches; }

long xfilter_kvs_qdbm_map_searches(void) { return depot_map_searches(); }

const char *xfilter_kvs_qdbm_version(void) { return qdbm_version(); }

bool xfilter_kvs_qdbm_map_reader_in_use(void) { return map_reader_allowed(); }

void xfilter_kvs_qdbm_set_version(const char *version) {
  if (version != nullptr)
    pretended_version() = version;
  else
    pretended_version().reset();
}

int xfilter_kvs_qdbm_register(void) {
  static const XFilterKVSEngine kEngine = {
      .open = qdbm_open,
      .close = qdbm_close,
      .insert = qdbm_insert,
      .delete_ = qdbm_delete,
      .update = qdbm_update,
      .fetch = qdbm_fetch,
      .begin = nullptr,
      .end = nullptr,
      .size = qdbm_size,
      .foreach = qdbm_foreach,
  };
  static const XFilterKVSEngineExtra kExtra = {
      .open_bounded = qdbm_open_bounded,
      .sync = qdbm_sync,
      .fetch_pair = qdbm_fetch_pair,
      .prefetch_pair = qdbm_prefetch_pair,
      .fetch_ints = nullptr,
      .apply_counts = nullptr,
      .walk = qdbm_walk,
      .info = qdbm_info,
      .rebuild = qdbm_rebuild,
      .create = qdbm_create,
      .replace = qdbm_replace,
      .repair = qdbm_repair,
      .put = qdbm_put,
      .remove = qdbm_remove,
      .last_error = qdbm_last_error,
  };
  xfilter_kvs_set_engine_extra(&kExtra);
  return xfilter_kvs_set_engine(&kEngine);
}
