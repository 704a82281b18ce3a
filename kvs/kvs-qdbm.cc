#include "kvs/kvs-qdbm.h"

#include <depot.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "kvs/depot-map.h"
#include "kvs/kvs.h"
#include "util/termination.h"

namespace {

// Read, write and create.
constexpr int kOpenMode = DP_OREADER | DP_OWRITER | DP_OCREAT;
// Depot's own blocking lock wait retries through signals, so a run waiting
// for another to finish could not be stopped. The wait is done here instead,
// polling the non-blocking lock with a growing pause up to this bound.
constexpr useconds_t kFirstLockPause = 1000;
constexpr useconds_t kMaxLockPause = 50 * 1000;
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

struct QdbmStore {
  explicit QdbmStore(DEPOT *d)
      : depot(d), map(d, read_budget()), map_in_use(map_reader_allowed()) {}
  DEPOT *depot;
  DepotMap map;             // answers lookups: reads, then a map of the file
  bool map_in_use;          // false: the map is never consulted
  off_t reserved_end = 0;   // the file's blocks are allocated up to here
  bool can_reserve = true;  // false where the file system cannot
};

// Depot stops writing to a database for good after one failed write, so a
// full disk met while appending a record would leave it unable even to take
// back the rest of the message. Space for new records is therefore
// allocated ahead (without changing the file's size): when there is none, the
// write fails before Depot touches the file. This much is reserved at a time.
constexpr off_t kReserveChunk = 256 * 1024;
// Depot's record header (seven ints) and slack for its padding.
constexpr off_t kRecordOverhead = 7 * 4 + 64;

QdbmStore *store_of(XFilterKVS *kvs) {
  return static_cast<QdbmStore *>(xfilter_kvs_get_handle(kvs));
}

DEPOT *depot_of(XFilterKVS *kvs) { return store_of(kvs)->depot; }

// The verify mode and what it has seen.
struct Verify {
  bool on = false;
  long lookups = 0;
  long mismatches = 0;
  long searches = 0;  // of the map, for any purpose
};

Verify &verify() {
  static Verify v;
  return v;
}

// What the map says of key; kUnknown, which sends the caller to Depot, when
// the store does not use it.
DepotRecord map_find(QdbmStore *store, const DepotSearchKey &key) {
  if (!store->map_in_use) return {};
  if (verify().on) verify().searches++;
  return store->map.find(key);
}

// Makes sure a record of key and size bytes of value can be appended to the
// file without allocating disk space. False with errno when there is no
// room; true where the file system cannot reserve (nothing is promised then).
bool reserve_room(QdbmStore *store, const char *key, int size) {
  if (!store->can_reserve) return true;
  off_t end = dpfsiz(store->depot);
  off_t need =
      kRecordOverhead + static_cast<off_t>(strlen(key)) + std::max(size, 0);
  if (end + need <= store->reserved_end) return true;
  int fd = dpfdesc(store->depot);
  for (off_t len : {std::max(kReserveChunk, need), need}) {
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, end, len) == 0) {
      store->reserved_end = end + len;
      return true;
    }
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
      store->can_reserve = false;
      return true;
    }
  }
  return false;
}

// Why open_waiting() gave up without a database: Depot's own error, a
// termination signal, or the deadline.
enum class WaitEnd { kDepot, kSignal, kDeadline };

// Opens file with mode, waiting while another process holds its lock, until
// deadline (g_get_monotonic_time() units; negative: no bound). NULL with
// *end saying why, dpecode set for kDepot (DP_ELOCK for the other two).
DEPOT *open_waiting(const char *file, int mode, gint64 deadline, WaitEnd *end) {
  useconds_t pause = kFirstLockPause;
  for (;;) {
    DEPOT *depot = dpopen(file, mode | DP_OLCKNB, kQdbmNewStoreBuckets);
    *end = WaitEnd::kDepot;
    if (depot != nullptr || dpecode != DP_ELOCK) return depot;
    if (termination_signal() != 0) {
      *end = WaitEnd::kSignal;
      return nullptr;
    }
    useconds_t wait = pause;
    if (deadline >= 0) {
      gint64 left = deadline - g_get_monotonic_time();
      if (left <= 0) {
        *end = WaitEnd::kDeadline;
        return nullptr;
      }
      if (static_cast<gint64>(wait) > left)
        wait = static_cast<useconds_t>(left);
    }
    usleep(wait);
    pause = pause * 2 < kMaxLockPause ? pause * 2 : kMaxLockPause;
  }
}

// Opens file as a writer, waiting without bound while another process holds
// its lock. NULL with dpecode set when it fails, or when a termination
// signal came in while waiting (dpecode DP_ELOCK).
DEPOT *open_waiting(const char *file) {
  WaitEnd end;
  return open_waiting(file, kOpenMode, -1, &end);
}

// True when the file starts with Depot's magic (either byte order): only
// such a file may be repaired; anything else is not ours to rewrite.
bool looks_like_depot(const char *file) {
  static const char kLittle[] = "[depot]\n\f";
  static const char kBig[] = "[DEPOT]\n\f";
  constexpr size_t kMagicSize = sizeof(kLittle) - 1;
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[kMagicSize];
  ssize_t n = read(fd, head, kMagicSize);
  close(fd);
  return n == static_cast<ssize_t>(kMagicSize) &&
         (memcmp(head, kLittle, kMagicSize) == 0 ||
          memcmp(head, kBig, kMagicSize) == 0);
}

// Takes the BSD lock on fd, waiting until deadline (negative: no bound).
bool flock_until(int fd, gint64 deadline) {
  if (deadline < 0) return flock(fd, LOCK_EX) == 0;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK || termination_signal() != 0 ||
        g_get_monotonic_time() >= deadline)
      return false;
    usleep(kFirstLockPause);
  }
}

// Depot flags a file as broken while a writer has it open after writing; a
// writer that was killed leaves it so. Repairs such a file and opens it
// again, waiting for locks until deadline (negative: no bound). Repairs by
// several processes are serialised with a BSD lock on the file, which is
// independent of the record locks Depot itself takes.
DEPOT *repair_and_open(const char *file, gint64 deadline, WaitEnd *end) {
  *end = WaitEnd::kDepot;
  int lock_fd = open(file, O_RDONLY | O_CLOEXEC);
  if (lock_fd < 0) return nullptr;
  DEPOT *depot = nullptr;
  if (flock_until(lock_fd, deadline)) {
    // Another process may have repaired it while this one waited.
    depot = open_waiting(file, kOpenMode, deadline, end);
    if (depot == nullptr && *end == WaitEnd::kDepot && dpecode == DP_EBROKEN &&
        looks_like_depot(file)) {
      // dprepair salvages what it can but still reports failure when the
      // file was cut off inside its last record, as a full disk leaves it:
      // whether the file opens afterwards is what counts.
      dprepair(file);
      depot = open_waiting(file, kOpenMode, deadline, end);
      if (depot != nullptr)
        g_warning("Database file %s was left broken and has been repaired",
                  file);
    }
  } else {
    *end = termination_signal() != 0 ? WaitEnd::kSignal : WaitEnd::kDeadline;
  }
  close(lock_fd);
  if (depot != nullptr) {
    // Closing lock_fd dropped every fcntl lock this process held on the
    // file, Depot's own among them: open it again, so that it is locked.
    dpclose(depot);
    depot = open_waiting(file, kOpenMode, deadline, end);
  }
  return depot;
}

DEPOT *repair_and_open(const char *file) {
  WaitEnd end;
  return repair_and_open(file, -1, &end);
}

XFilterKVS *qdbm_open(const char *file) {
  DEPOT *depot = open_waiting(file);
  if (depot == nullptr && dpecode == DP_EBROKEN) depot = repair_and_open(file);
  if (depot == nullptr) return nullptr;
  return xfilter_kvs_handle_new(file, new QdbmStore(depot));
}

int qdbm_close(XFilterKVS *kvs) {
  QdbmStore *store = store_of(kvs);
  // Space reserved and not used goes back to the file system.
  off_t end = dpfsiz(store->depot);
  if (store->reserved_end > end)
    fallocate(dpfdesc(store->depot), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
              end, store->reserved_end - end);
  int ret = dpclose(store->depot) ? 0 : -1;
  delete store;
  return ret;
}

int qdbm_insert(XFilterKVS *kvs, const char *key, const void *value, int size) {
  QdbmStore *store = store_of(kvs);
  if (!reserve_room(store, key, size)) return -1;
  return dpput(store->depot, key, -1, static_cast<const char *>(value), size,
               DP_DKEEP)
             ? 0
             : -1;
}

int qdbm_delete(XFilterKVS *kvs, const char *key) {
  QdbmStore *store = store_of(kvs);
  // Room to put the record back is kept before it goes: undoing a message
  // that deleted it must work on a full disk too.
  DepotRecord record = map_find(store, depot_search_key(key));
  int size = record.found == DepotFind::kRecord ? record.value_size
             : record.found == DepotFind::kAbsent
                 ? 0
                 : dpvsiz(store->depot, key, -1);
  if (!reserve_room(store, key, size)) return -1;
  return dpout(store->depot, key, -1) ? 0 : -1;
}

// A live record that keeps its value size is overwritten in place: dpput
// would rewrite the same record head and the value and change nothing else
// in the file, at the cost of a search through system calls. The store is
// open as a writer, so Depot holds its exclusive lock. Everything else (a
// new record, a deleted one, another size) is left to Depot.
bool overwrite_in_place(QdbmStore *store, const char *key, const void *value,
                        int size) {
  if (!store->map_in_use || !store->depot->wmode || size < 0) return false;
  DepotRecord record = map_find(store, depot_search_key(key));
  if (record.found != DepotFind::kRecord || record.value_size != size)
    return false;
  return pwrite(store->depot->fd, value, size,
                static_cast<off_t>(record.value_offset)) == size;
}

int qdbm_update(XFilterKVS *kvs, const char *key, const void *value, int size) {
  QdbmStore *store = store_of(kvs);
  if (overwrite_in_place(store, key, value, size)) return 0;
  // A value no longer than the one stored is overwritten in place; anything
  // else is appended anew and needs room.
  if (!reserve_room(store, key, size) &&
      dpvsiz(store->depot, key, -1) < std::max(size, 0))
    return -1;
  return dpput(store->depot, key, -1, static_cast<const char *>(value), size,
               DP_DOVER)
             ? 0
             : -1;
}

// What Depot's own lookup says: the number of bytes copied, or -1.
int depot_fetch(DEPOT *depot, const char *key, void *buf, int size) {
  return dpgetwb(depot, key, -1, 0, size, static_cast<char *>(buf));
}

// The same answer from the map, or -2 when the map cannot tell.
int map_fetch(QdbmStore *store, const DepotSearchKey &key, void *buf,
              int size) {
  if (size < 0) return -2;
  DepotRecord record = map_find(store, key);
  switch (record.found) {
    case DepotFind::kRecord: {
      int n = std::min(size, record.value_size);
      if (!store->map.copy_value(record, buf, n)) break;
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
  int n = depot_fetch(store->depot, key, buf, size);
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
  return n != -2 ? n : depot_fetch(store->depot, key, buf, size);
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
  if (store_of(second)->map_in_use) store_of(second)->map.prefetch(hashed);
  results[0] = fetch_hashed(store_of(first), key, hashed, first_buf, size);
  results[1] = fetch_hashed(store_of(second), key, hashed, second_buf, size);
}

void qdbm_prefetch_pair(XFilterKVS *first, XFilterKVS *second,
                        const char *key) {
  if (!both_qdbm(first, second)) return;
  unsigned hash = depot_first_hash(key);
  for (XFilterKVS *kvs : {first, second})
    if (store_of(kvs)->map_in_use) store_of(kvs)->map.prefetch(hash);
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

int open_error(WaitEnd end) {
  switch (end) {
    case WaitEnd::kSignal:
      return XFILTER_KVS_OPEN_INTERRUPTED;
    case WaitEnd::kDeadline:
      return XFILTER_KVS_OPEN_BUSY;
    case WaitEnd::kDepot:
      break;
  }
  return dpecode == DP_EBROKEN ? XFILTER_KVS_OPEN_BROKEN
                               : XFILTER_KVS_OPEN_FAILED;
}

XFilterKVS *qdbm_open_bounded(const char *file, int access, double lock_timeout,
                              int *error) {
  gint64 deadline = -1;
  if (lock_timeout >= 0)
    deadline = g_get_monotonic_time() +
               static_cast<gint64>(lock_timeout * G_USEC_PER_SEC);
  WaitEnd end;
  DEPOT *depot;
  if (access == XFILTER_KVS_READ) {
    // A reader takes Depot's shared lock and never creates, repairs or
    // writes anything: killing it at any moment leaves the file as it was.
    if (!g_file_test(file, G_FILE_TEST_EXISTS)) {
      *error = XFILTER_KVS_OPEN_MISSING;
      return nullptr;
    }
    depot = open_waiting(file, DP_OREADER, deadline, &end);
  } else {
    depot = open_waiting(file, kOpenMode, deadline, &end);
    if (depot == nullptr && end == WaitEnd::kDepot && dpecode == DP_EBROKEN)
      depot = repair_and_open(file, deadline, &end);
  }
  if (depot == nullptr) {
    *error = open_error(end);
    return nullptr;
  }
  *error = XFILTER_KVS_OPEN_OK;
  return xfilter_kvs_handle_new(file, new QdbmStore(depot));
}

int qdbm_sync(XFilterKVS *kvs) {
  DEPOT *depot = depot_of(kvs);
  // A reader has nothing to write.
  if (!dpwritable(depot)) return 0;
  return dpsync(depot) ? 0 : -1;
}

}  // namespace

void xfilter_kvs_qdbm_set_read_budget(long reads) {
  read_budget() = reads < 0 ? DepotMap::kBudgetByFileSize : reads;
}

void xfilter_kvs_qdbm_set_verify(int on) {
  verify() = Verify{on != 0, 0, 0, 0};
}

long xfilter_kvs_qdbm_verified_lookups(void) { return verify().lookups; }

long xfilter_kvs_qdbm_verify_mismatches(void) { return verify().mismatches; }

long xfilter_kvs_qdbm_map_searches(void) { return verify().searches; }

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
  };
  xfilter_kvs_set_engine_extra(&kExtra);
  return xfilter_kvs_set_engine(&kEngine);
}
