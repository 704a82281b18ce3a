#include "kvs/kvs.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kvs/journal.h"
#include "util/precondition.h"

namespace {

// The registered engine; every slot NULL until registration.
XFilterKVSEngine ke = {};
// Its optional bounded open and sync; NULL slots when it has none.
XFilterKVSEngineExtra ke_extra = {};

constexpr int kCountSize = XFILTER_KVS_INT_SIZE;

// Bumped by every open, close and write of any store.
unsigned long change_serial = 0;

// Stores the low byte first whatever the host's byte order, so 258 becomes 2, 1, 0, 0 and -1
// becomes four bytes of 255.
void encode_count(int value, unsigned char out[kCountSize]) {
  uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < kCountSize; i++) out[i] = (v >> (8 * i)) & 0xff;
}

int decode_count(const unsigned char in[kCountSize]) {
  uint32_t v = 0;
  // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 128 or more
  // would be shifted into the sign bit.
  for (int i = 0; i < kCountSize; i++) v |= uint32_t{in[i]} << (8 * i);
  return static_cast<int>(v);
}

// Counts wrap around like the 32-bit integers they are stored as.
int wrapping_add(int a, int b) {
  // Signed overflow is undefined in C++, so the sum is formed unsigned: the largest int plus 1
  // comes out as the smallest int.
  return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int wrapping_sub(int a, int b) {
  return static_cast<int>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Reads the count under key into *value; returns the fetch result: 4 for a
// count, 1 to 3 for a record that is not one, 0 or less for none.
// The count a fetch of fetched bytes into buf gives: 0 unless it is one.
int count_fetched(int fetched, const unsigned char *buf) {
  return fetched == kCountSize ? decode_count(buf) : 0;
}

// The value is 0 both for a stored zero and for no count at all, so callers that care must test
// the returned size.
int read_count(XFilterKVS *kvs, const char *key, int *value) {
  unsigned char buf[kCountSize];
  int r = xfilter_kvs_fetch(kvs, key, buf, kCountSize);
  *value = count_fetched(r, buf);
  return r;
}

// Passing the public insert or update as op keeps the encoding in one place and still advances the
// change serial.
int store_count(int (*op)(XFilterKVS *, const char *, const void *, int),
                XFilterKVS *kvs, const char *key, int value) {
  unsigned char buf[kCountSize];
  encode_count(value, buf);
  return op(kvs, key, buf, kCountSize);
}

bool kvs_given(XFilterKVS *kvs, const char *operation) {
  return precondition(kvs != nullptr, operation, "kvs != NULL");
}

// A change to key in kvs during a transaction is noted in the journal, and
// the note put on disk, before it is made. False when that fails: the
// change must not be made.
// Set while a batch whose records were all journaled beforehand is applied
// or taken back: its writes need no look in the journal.
bool journal_covers_writes = false;

bool journaled(XFilterKVS *kvs, const char *key) {
  if (journal_covers_writes || !xfilter_kvs_journal_wants(kvs, key))
    return true;
  return xfilter_kvs_journal_note(kvs, key) && xfilter_kvs_journal_flush() == 0;
}
bool journaled(XFilterKVS *kvs, std::string_view key) {
  if (journal_covers_writes || !xfilter_kvs_journal_active()) return true;
  return journaled(kvs, std::string(key).c_str());
}

int add_count(XFilterKVS *, const char *, const void *value, int size,
              void *data) {
  int count;
  if (xfilter_kvs_decode_int(value, size, &count)) {
    int *sum = static_cast<int *>(data);
    *sum = wrapping_add(*sum, count);
  }
  // Records of another size also end here with 0, so they add nothing to the sum and do not report
  // an error.
  return 0;
}

}  // namespace

int xfilter_kvs_set_engine(const XFilterKVSEngine *engine) {
  if (!precondition(engine != nullptr, "xfilter_kvs_set_engine",
                    "engine != NULL"))
    return -1;
  // The table is copied, so the caller's struct need not outlive this call. Stores already open
  // keep the copy in their handle.
  ke = *engine;
  return 0;
}

void xfilter_kvs_reset_engine(void) {
  ke = {};
  ke_extra = {};
}

// The extra operations each registration brought, kept for the stores
// opened with them, which may outlive a later registration.
const XFilterKVSEngineExtra *kept_extra() {
  static std::vector<std::unique_ptr<XFilterKVSEngineExtra>> kept;
  for (const auto &e : kept)
    if (memcmp(e.get(), &ke_extra, sizeof(ke_extra)) == 0) return e.get();
  kept.push_back(std::make_unique<XFilterKVSEngineExtra>(ke_extra));
  return kept.back().get();
}

XFilterKVS *xfilter_kvs_handle_new(const char *file, void *handle) {
  XFilterKVS *kvs = g_new0(XFilterKVS, 1);
  kvs->file = g_strdup(file);
  kvs->handle = handle;
  kvs->engine = ke;
  kvs->extra = kept_extra();
  return kvs;
}

const char *xfilter_kvs_get_file(XFilterKVS *kvs) {
  if (!kvs_given(kvs, "xfilter_kvs_get_file")) return nullptr;
  return kvs->file;
}

void *xfilter_kvs_get_handle(XFilterKVS *kvs) {
  if (!kvs_given(kvs, "xfilter_kvs_get_handle")) return nullptr;
  return kvs->handle;
}

XFilterKVS *xfilter_kvs_open(const char *file) {
  if (!precondition(ke.open != nullptr, "xfilter_kvs_open", "ke.open != NULL"))
    return nullptr;
  // Advanced before the engine runs, so a failed open moves the serial too.
  change_serial++;
  XFilterKVS *kvs = ke.open(file);
  // The engine made the handle while it was the registered one; it stays
  // the store's engine even if another is registered before the close.
  if (kvs != nullptr) kvs->engine = ke;
  return kvs;
}

int xfilter_kvs_close(XFilterKVS *kvs) {
  if (!kvs_given(kvs, "xfilter_kvs_close")) return -1;
  change_serial++;
  // The engine's close runs while the file name and handle are still readable. It must not free
  // kvs or its file name, because both are freed just below, even when it returns an error.
  int ret = kvs->engine.close(kvs);
  g_free(kvs->file);
  g_free(kvs);
  return ret;
}

int xfilter_kvs_insert(XFilterKVS *kvs, const char *key, const void *value,
                       int size) {
  if (!kvs_given(kvs, "xfilter_kvs_insert")) return -1;
  if (!journaled(kvs, key)) return -1;
  change_serial++;
  return kvs->engine.insert(kvs, key, value, size);
}

int xfilter_kvs_delete(XFilterKVS *kvs, const char *key) {
  if (!kvs_given(kvs, "xfilter_kvs_delete")) return -1;
  if (!journaled(kvs, key)) return -1;
  change_serial++;
  return kvs->engine.delete_(kvs, key);
}

int xfilter_kvs_update(XFilterKVS *kvs, const char *key, const void *value,
                       int size) {
  if (!kvs_given(kvs, "xfilter_kvs_update")) return -1;
  if (!journaled(kvs, key)) return -1;
  change_serial++;
  return kvs->engine.update(kvs, key, value, size);
}

int xfilter_kvs_fetch(XFilterKVS *kvs, const char *key, void *buf, int size) {
  if (!kvs_given(kvs, "xfilter_kvs_fetch")) return -1;
  return kvs->engine.fetch(kvs, key, buf, size);
}

int xfilter_kvs_begin(XFilterKVS *kvs) {
  if (!kvs_given(kvs, "xfilter_kvs_begin")) return -1;
  // Transactions are optional: with no begin function this reports success, so callers can bracket
  // their writes without asking what the engine supports.
  return kvs->engine.begin != nullptr ? kvs->engine.begin(kvs) : 0;
}

int xfilter_kvs_end(XFilterKVS *kvs) {
  if (!kvs_given(kvs, "xfilter_kvs_end")) return -1;
  return kvs->engine.end != nullptr ? kvs->engine.end(kvs) : 0;
}

int xfilter_kvs_get_record_size(XFilterKVS *kvs) {
  if (!kvs_given(kvs, "xfilter_kvs_get_record_size")) return -1;
  return kvs->engine.size(kvs);
}

int xfilter_kvs_foreach(XFilterKVS *kvs, XFilterKVSForeachFunc func,
                        void *data) {
  if (!kvs_given(kvs, "xfilter_kvs_foreach")) return -1;
  return kvs->engine.foreach(kvs, func, data);
}

// One counter covers all stores, so a difference between two readings does not tell which store
// was touched.
unsigned long xfilter_kvs_change_serial(void) { return change_serial; }

int xfilter_kvs_fetch_int(XFilterKVS *kvs, const char *key) {
  if (!kvs_given(kvs, "xfilter_kvs_fetch_int")) return -1;
  int value;
  read_count(kvs, key, &value);
  return value;
}

void xfilter_kvs_fetch_int_pair(XFilterKVS *first, XFilterKVS *second,
                                const char *key, int counts[2]) {
  if (first == nullptr || second == nullptr ||
      first->extra->fetch_pair == nullptr ||
      first->extra->fetch_pair != second->extra->fetch_pair) {
    counts[0] = xfilter_kvs_fetch_int(first, key);
    counts[1] = xfilter_kvs_fetch_int(second, key);
    return;
  }
  unsigned char bufs[2][kCountSize];
  int results[2];
  first->extra->fetch_pair(first, second, key, bufs[0], bufs[1], kCountSize,
                           results);
  for (int i = 0; i < 2; i++) counts[i] = count_fetched(results[i], bufs[i]);
}

void xfilter_kvs_prefetch_pair(XFilterKVS *first, XFilterKVS *second,
                               const char *key) {
  if (first != nullptr && second != nullptr &&
      first->extra->prefetch_pair != nullptr &&
      first->extra->prefetch_pair == second->extra->prefetch_pair)
    first->extra->prefetch_pair(first, second, key);
}

// Only positive counts are kept: a value of 0 or less deletes an existing count, and returns -1
// when there is none to delete.
int xfilter_kvs_set_int(XFilterKVS *kvs, const char *key, int value) {
  if (!kvs_given(kvs, "xfilter_kvs_set_int")) return -1;
  int old;
  int r = read_count(kvs, key, &old);
  if (r == kCountSize) {
    if (value > 0) return store_count(xfilter_kvs_update, kvs, key, value);
    return xfilter_kvs_delete(kvs, key);
  }
  if (r > 0) return -1;  // not a count: left alone
  if (value > 0) return store_count(xfilter_kvs_insert, kvs, key, value);
  return -1;
}

// A missing count starts at n itself, and the result is stored whatever its sign. With 3 stored
// and n = 2, the record is updated to 5.
int xfilter_kvs_increment(XFilterKVS *kvs, const char *key, int n) {
  if (!kvs_given(kvs, "xfilter_kvs_increment")) return -1;
  int old;
  int r = read_count(kvs, key, &old);
  if (r == kCountSize)
    return store_count(xfilter_kvs_update, kvs, key, wrapping_add(old, n));
  if (r > 0) return -1;
  return store_count(xfilter_kvs_insert, kvs, key, n);
}

int xfilter_kvs_decrement(XFilterKVS *kvs, const char *key, int n) {
  if (!kvs_given(kvs, "xfilter_kvs_decrement")) return -1;
  int old;
  int r = read_count(kvs, key, &old);
  // Nothing stored means nothing to take away, which is success; a record of another size is
  // refused.
  if (r != kCountSize) return r > 0 ? -1 : 0;
  int updated = wrapping_sub(old, n);
  // A count that would reach 0 or below is removed instead of stored: 5 less 2 is updated to 3, 5
  // less 5 deletes the key.
  if (updated > 0) return store_count(xfilter_kvs_update, kvs, key, updated);
  return xfilter_kvs_delete(kvs, key);
}

// Does the work of increment or decrement without fetching again. The caller passes what it has
// already read: kind as returned by xfilter_kvs_read_int (1 present, 0 absent, negative refused)
// and old as the count. The record must not have changed since that read, or the change in between
// is overwritten.
int xfilter_kvs_change_read_int(XFilterKVS *kvs, const char *key, int kind,
                                int old, int n, bool add) {
  if (!kvs_given(kvs, "xfilter_kvs_change_read_int")) return -1;
  if (kind < 0) return -1;
  if (add) {
    if (kind > 0)
      return store_count(xfilter_kvs_update, kvs, key, wrapping_add(old, n));
    return store_count(xfilter_kvs_insert, kvs, key, n);
  }
  if (kind == 0) return 0;
  int updated = wrapping_sub(old, n);
  if (updated > 0) return store_count(xfilter_kvs_update, kvs, key, updated);
  return xfilter_kvs_delete(kvs, key);
}

int xfilter_kvs_count_sum(XFilterKVS *kvs) {
  if (!kvs_given(kvs, "xfilter_kvs_count_sum")) return -1;
  int sum = 0;
  return xfilter_kvs_sum_counts(kvs, &sum) == 0 ? sum : -1;
}

// Walks into a local total so that *sum is left untouched on failure. The status is separate from
// the total, unlike in xfilter_kvs_count_sum, where a total of -1 reads the same as an error.
int xfilter_kvs_sum_counts(XFilterKVS *kvs, int *sum) {
  if (!kvs_given(kvs, "xfilter_kvs_sum_counts")) return -1;
  int walked = 0;
  if (xfilter_kvs_foreach(kvs, add_count, &walked) != 0) return -1;
  *sum = walked;
  return 0;
}

// Returns 1 for a count, 0 for none and -1 for a record of another size or a NULL store. *count is
// 0 in every case but the first.
int xfilter_kvs_read_int(XFilterKVS *kvs, const char *key, int *count) {
  *count = 0;
  if (!kvs_given(kvs, "xfilter_kvs_read_int")) return -1;
  int r = read_count(kvs, key, count);
  if (r == kCountSize) return 1;
  return r > 0 ? -1 : 0;
}

// Writes without reading first and without a sign check, so zero and negative values are passed to
// update as they are.
int xfilter_kvs_put_int(XFilterKVS *kvs, const char *key, int value) {
  if (!kvs_given(kvs, "xfilter_kvs_put_int")) return -1;
  return store_count(xfilter_kvs_update, kvs, key, value);
}

// Leaves *count unwritten when it returns false, so the result must be checked before the count is
// used.
bool xfilter_kvs_decode_int(const void *value, int size, int *count) {
  if (size != kCountSize || value == nullptr) return false;
  *count = decode_count(static_cast<const unsigned char *>(value));
  return true;
}

void xfilter_kvs_encode_int(int value,
                            unsigned char out[XFILTER_KVS_INT_SIZE]) {
  encode_count(value, out);
}

// NULL clears the optional functions. Stores already open keep those they captured.
int xfilter_kvs_set_engine_extra(const XFilterKVSEngineExtra *extra) {
  ke_extra = extra != nullptr ? *extra : XFilterKVSEngineExtra{};
  return 0;
}

XFilterKVS *xfilter_kvs_open_bounded(const char *file, int access,
                                     double lock_timeout, int *error) {
  return xfilter_kvs_open_sized(file, access, lock_timeout, 0, error);
}

XFilterKVS *xfilter_kvs_open_sized(const char *file, int access,
                                   double lock_timeout, int buckets,
                                   int *error) {
  int ignored;
  if (error == nullptr) error = &ignored;
  if (ke_extra.open_bounded == nullptr || file == nullptr) {
    *error = XFILTER_KVS_OPEN_FAILED;
    return nullptr;
  }
  *error = XFILTER_KVS_OPEN_OK;
  change_serial++;
  XFilterKVS *kvs =
      ke_extra.open_bounded(file, access, lock_timeout, buckets, error);
  if (kvs != nullptr) kvs->engine = ke;
  return kvs;
}

int xfilter_kvs_sync(XFilterKVS *kvs) {
  if (!kvs_given(kvs, "xfilter_kvs_sync")) return -1;
  return kvs->extra->sync != nullptr ? kvs->extra->sync(kvs) : 0;
}

bool xfilter_kvs_batches_lookups(XFilterKVS *first, XFilterKVS *second) {
  return first != nullptr && second != nullptr &&
         first->extra->fetch_ints != nullptr &&
         first->extra->fetch_ints == second->extra->fetch_ints;
}

int xfilter_kvs_fetch_ints(XFilterKVS *first, XFilterKVS *second,
                           const char *const *keys, size_t n,
                           int (*counts)[2]) {
  if (xfilter_kvs_batches_lookups(first, second)) {
    if (first->extra->fetch_ints(first, second, keys, n, counts) == 0) return 0;
    for (size_t i = 0; i < n; i++) counts[i][0] = counts[i][1] = 0;
    return -1;
  }
  // Each key's buckets are brought in while the key before it is read.
  for (size_t i = 0; i < n; i++) {
    if (i + 1 < n) xfilter_kvs_prefetch_pair(first, second, keys[i + 1]);
    xfilter_kvs_fetch_int_pair(first, second, keys[i], counts[i]);
  }
  return 0;
}

namespace {

// A record as it was before a batch first changed it.
struct Before {
  const char *key;
  bool had_count;
  int count;
};

// Puts back what one run changed, last change first. False when a record
// could not be put back (the others still are).
bool undo_run(XFilterKVS *kvs, const std::vector<Before> &journal) {
  bool ok = true;
  xfilter_kvs_begin(kvs);
  for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
    if (it->had_count) {
      if (xfilter_kvs_put_int(kvs, it->key, it->count) < 0) ok = false;
    } else {
      int now;
      if (xfilter_kvs_read_int(kvs, it->key, &now) != 0 &&
          xfilter_kvs_delete(kvs, it->key) < 0)
        ok = false;
    }
  }
  xfilter_kvs_end(kvs);
  return ok;
}

// A record as xfilter_kvs_read_int() read it.
struct Read {
  int kind;
  int count;
};

// Applies one run, noting in *journal each record it changes as it was.
// read, when given, holds each change's record as read before the run.
// False when a write or the sum fails; what the run changed is then still
// in the journal.
bool apply_run(XFilterKVSCountRun *run, std::vector<Before> *journal,
               const std::vector<Read> *read) {
  XFilterKVS *kvs = run->kvs;
  unsigned int total = 0;
  bool ok = true;
  xfilter_kvs_begin(kvs);
  for (size_t i = 0; i < run->n_changes && ok; i++) {
    const XFilterKVSCountChange &c = run->changes[i];
    XFilterKVSChangeResult result = XFILTER_KVS_CHANGE_NONE;
    int old = 0;
    int kind;
    if (read != nullptr) {
      kind = (*read)[i].kind;
      old = (*read)[i].count;
    } else {
      kind = xfilter_kvs_read_int(kvs, c.key, &old);
    }
    if (kind < 0) {
      // Not a count: no operation would change it, and nothing was
      // written. Its occurrences still count, as a learned token's do.
      result = XFILTER_KVS_CHANGE_NOT_COUNT;
      if (run->add) total += static_cast<unsigned int>(c.n);
    } else if (kind > 0 || run->add) {
      journal->push_back({c.key, kind > 0, old});
      if (xfilter_kvs_change_read_int(kvs, c.key, kind, old, c.n, run->add) <
          0) {
        ok = false;
      } else {
        result = XFILTER_KVS_CHANGE_MADE;
        total += static_cast<unsigned int>(c.n);
      }
    }
    if (run->results != nullptr) run->results[i] = result;
  }
  if (ok && run->want_sum && xfilter_kvs_sum_counts(kvs, &run->sum) != 0)
    ok = false;
  xfilter_kvs_end(kvs);
  run->total = total;
  return ok;
}

// Notes in the transaction's journal every record the runs are about to
// change, as it is before any of them, and puts the notes on disk. What is
// read for the first run on each store goes to (*read)[r], so that the run
// need not read it again. False when the journal cannot be written.
bool journal_runs(XFilterKVSCountRun *runs, size_t n_runs,
                  std::vector<std::vector<Read>> *read) {
  read->assign(n_runs, {});
  for (size_t r = 0; r < n_runs; r++) {
    bool first = true;
    for (size_t e = 0; e < r; e++)
      if (runs[e].kvs == runs[r].kvs) first = false;
    XFilterKVS *kvs = runs[r].kvs;
    if (first) (*read)[r].reserve(runs[r].n_changes);
    for (size_t i = 0; i < runs[r].n_changes; i++) {
      const char *key = runs[r].changes[i].key;
      if (!first && !xfilter_kvs_journal_wants(kvs, key)) continue;
      int count;
      int kind = xfilter_kvs_read_int(kvs, key, &count);
      xfilter_kvs_journal_note_count(kvs, key, kind, count);
      if (first) (*read)[r].push_back({kind, count});
    }
  }
  return xfilter_kvs_journal_flush() == 0;
}

// A record as it was before a batch wrote it.
struct RecordBefore {
  const XFilterKVSRecordChange *change;
  bool had;
  std::string value;
};

// Records are short (a ledger entry); a longer one cannot be put back
// exactly here, and is left to the journal.
constexpr int kRecordRoom = 1024;

// Writes the records in order, noting in *before what each was. -1 when
// one could not be written, -3 when one was not as its change expects.
int write_records(const XFilterKVSRecordChange *records, size_t n,
                  std::vector<RecordBefore> *before) {
  for (size_t i = 0; i < n; i++) {
    const XFilterKVSRecordChange &c = records[i];
    char buf[kRecordRoom];
    int size = xfilter_kvs_fetch(c.kvs, c.key.c_str(), buf, sizeof(buf));
    std::string value = size >= 0 ? std::string(buf, size) : std::string();
    if (c.expect && (c.had != (size >= 0) || (c.had && value != c.previous)))
      return -3;
    before->push_back({&c, size >= 0, value});
    if (c.remove) {
      if (size >= 0 && xfilter_kvs_remove(c.kvs, c.key) != 0) return -1;
    } else if (xfilter_kvs_put(c.kvs, c.key, c.value) != 0) {
      return -1;
    }
  }
  return 0;
}

// Puts back what write_records() wrote, last first. False when one could
// not be put back exactly.
bool undo_records(const std::vector<RecordBefore> &before) {
  bool ok = true;
  for (auto it = before.rbegin(); it != before.rend(); ++it) {
    const XFilterKVSRecordChange &c = *it->change;
    if (it->had) {
      if (it->value.size() >= static_cast<size_t>(kRecordRoom) ||
          xfilter_kvs_put(c.kvs, c.key, it->value) != 0)
        ok = false;
    } else {
      char buf[1];
      if (xfilter_kvs_fetch(c.kvs, c.key.c_str(), buf, 0) >= 0 &&
          xfilter_kvs_remove(c.kvs, c.key) != 0)
        ok = false;
    }
  }
  return ok;
}

int apply_one_by_one(XFilterKVSCountRun *runs, size_t n_runs,
                     const XFilterKVSRecordChange *records, size_t n_records,
                     int (*commit)(void *), void *data) {
  std::vector<std::vector<Read>> read;
  if (xfilter_kvs_journal_active() && !journal_runs(runs, n_runs, &read))
    return -1;
  // Every record the runs change is in the journal now, for the runs and
  // for taking them back; the records written with them and commit
  // (status.dat) journal their own.
  struct Covered {
    Covered() { journal_covers_writes = true; }
    ~Covered() { journal_covers_writes = false; }
  } covered;
  std::vector<std::vector<Before>> journals(n_runs);
  std::vector<RecordBefore> written;
  auto undo = [&](size_t upto) {
    bool undone = undo_records(written);
    journal_covers_writes = false;
    for (size_t r = upto + 1; r-- > 0;)
      if (!undo_run(runs[r].kvs, journals[r])) undone = false;
    // What could not be put back here is put back from the journal by the
    // next opener.
    if (!undone) xfilter_kvs_journal_keep();
  };
  for (size_t r = 0; r < n_runs; r++) {
    if (runs[r].results != nullptr)
      std::fill(runs[r].results, runs[r].results + runs[r].n_changes,
                XFILTER_KVS_CHANGE_NONE);
    const std::vector<Read> *pre = nullptr;
    if (r < read.size() && read[r].size() == runs[r].n_changes &&
        runs[r].n_changes > 0)
      pre = &read[r];
    if (!apply_run(&runs[r], &journals[r], pre)) {
      undo(r);
      return -1;
    }
  }
  // The records are no counts the journal has noted: each journals itself.
  journal_covers_writes = false;
  if (int wrote = write_records(records, n_records, &written); wrote != 0) {
    if (n_runs > 0)
      undo(n_runs - 1);
    else if (!undo_records(written))
      xfilter_kvs_journal_keep();
    return wrote;
  }
  if (commit != nullptr && commit(data) != 0) {
    if (n_runs > 0)
      undo(n_runs - 1);
    else if (!undo_records(written))
      xfilter_kvs_journal_keep();
    return -2;
  }
  return 0;
}

}  // namespace

int xfilter_kvs_apply_counts(XFilterKVSCountRun *runs, size_t n_runs,
                             int (*commit)(void *data), void *data) {
  return xfilter_kvs_apply_changes(runs, n_runs, nullptr, 0, commit, data);
}

int xfilter_kvs_apply_changes(XFilterKVSCountRun *runs, size_t n_runs,
                              const XFilterKVSRecordChange *records,
                              size_t n_records, int (*commit)(void *data),
                              void *data) {
  for (size_t r = 0; r < n_runs; r++)
    if (!kvs_given(runs[r].kvs, "xfilter_kvs_apply_counts")) return -1;
  for (size_t i = 0; i < n_records; i++)
    if (!kvs_given(records[i].kvs, "xfilter_kvs_apply_counts")) return -1;
  // One engine takes the whole step, or the store layer makes it.
  auto engine_apply = n_runs > 0 ? runs[0].kvs->extra->apply_counts : nullptr;
  for (size_t r = 1; r < n_runs; r++)
    if (runs[r].kvs->extra->apply_counts != engine_apply)
      engine_apply = nullptr;
  for (size_t i = 0; i < n_records; i++)
    if (records[i].kvs->extra->apply_counts != engine_apply)
      engine_apply = nullptr;
  change_serial++;
  if (engine_apply != nullptr)
    return engine_apply(runs, n_runs, records, n_records, commit, data);
  return apply_one_by_one(runs, n_runs, records, n_records, commit, data);
}

bool xfilter_kvs_counters(XFilterKVS *kvs, XFilterKVSCounters *counters) {
  return kvs != nullptr && kvs->extra->counters != nullptr &&
         kvs->extra->counters(kvs, counters) == 0;
}

int xfilter_kvs_replace_contents(const XFilterKVSContents *items, size_t n,
                                 bool empty_ledger, long long revision) {
  if (n == 0 || items[0].kvs == nullptr) return -1;
  auto replace = items[0].kvs->extra->replace_contents;
  if (replace == nullptr) return -1;
  change_serial++;
  return replace(items, n, empty_ledger, revision);
}

int xfilter_kvs_walk(XFilterKVS *kvs, const XFilterKVSWalkFunc &visit) {
  if (!kvs_given(kvs, "xfilter_kvs_walk")) return -1;
  return kvs->extra->walk != nullptr ? kvs->extra->walk(kvs, visit) : -1;
}

int xfilter_kvs_info(XFilterKVS *kvs, XFilterKVSInfo *info) {
  if (!kvs_given(kvs, "xfilter_kvs_info")) return -1;
  *info = XFilterKVSInfo{};
  if (kvs->extra->info != nullptr) return kvs->extra->info(kvs, info);
  info->records = xfilter_kvs_get_record_size(kvs);
  return info->records < 0 ? -1 : 0;
}

XFilterKVS *xfilter_kvs_rebuild(
    XFilterKVS *kvs, const char *file, int buckets,
    const std::function<bool(std::string_view key)> &keep) {
  if (!kvs_given(kvs, "xfilter_kvs_rebuild")) return nullptr;
  if (kvs->extra->rebuild == nullptr) return nullptr;
  change_serial++;
  XFilterKVS *fresh = kvs->extra->rebuild(kvs, file, buckets, keep);
  if (fresh != nullptr) fresh->engine = kvs->engine;
  return fresh;
}

XFilterKVS *xfilter_kvs_create(const char *file, int records) {
  if (ke_extra.create == nullptr || file == nullptr) return nullptr;
  change_serial++;
  XFilterKVS *kvs = ke_extra.create(file, records);
  if (kvs != nullptr) kvs->engine = ke;
  return kvs;
}

int xfilter_kvs_replace(XFilterKVS *fresh, const char *file) {
  if (!kvs_given(fresh, "xfilter_kvs_replace")) return -1;
  if (fresh->extra->replace == nullptr || file == nullptr) return -1;
  change_serial++;
  return fresh->extra->replace(fresh, file);
}

int xfilter_kvs_repair(const char *file, double timeout, bool keep_copy,
                       std::string *backup, std::string *error) {
  if (ke_extra.repair == nullptr || file == nullptr) {
    if (error != nullptr) *error = "the engine cannot repair stores";
    return XFILTER_KVS_REPAIR_FAILED;
  }
  change_serial++;
  return ke_extra.repair(file, timeout, keep_copy, backup, error);
}

int xfilter_kvs_put(XFilterKVS *kvs, std::string_view key,
                    std::string_view value) {
  if (!kvs_given(kvs, "xfilter_kvs_put")) return -1;
  if (!journaled(kvs, key)) return -1;
  change_serial++;
  if (kvs->extra->put != nullptr) return kvs->extra->put(kvs, key, value);
  // Without it a key ends at its first NUL, as every key of the basic
  // operations does.
  if (key.find('\0') != std::string_view::npos) return -1;
  return xfilter_kvs_update(kvs, std::string(key).c_str(), value.data(),
                            static_cast<int>(value.size()));
}

int xfilter_kvs_remove(XFilterKVS *kvs, std::string_view key) {
  if (!kvs_given(kvs, "xfilter_kvs_remove")) return -1;
  if (!journaled(kvs, key)) return -1;
  change_serial++;
  if (kvs->extra->remove != nullptr) return kvs->extra->remove(kvs, key);
  if (key.find('\0') != std::string_view::npos) return -1;
  return xfilter_kvs_delete(kvs, std::string(key).c_str());
}

int xfilter_kvs_put_count(XFilterKVS *kvs, std::string_view key, int count) {
  unsigned char buf[kCountSize];
  encode_count(count, buf);
  return xfilter_kvs_put(
      kvs, key, std::string_view(reinterpret_cast<char *>(buf), kCountSize));
}

bool xfilter_kvs_unreachable(XFilterKVS *kvs) {
  return kvs != nullptr && kvs->extra->unreachable != nullptr &&
         kvs->extra->unreachable();
}

const char *xfilter_kvs_engine_last_error(void) {
  const char *text =
      ke_extra.last_error != nullptr ? ke_extra.last_error() : nullptr;
  return text != nullptr ? text : "";
}

const char *xfilter_kvs_last_error(XFilterKVS *kvs) {
  if (kvs == nullptr || kvs->extra->last_error == nullptr) return "";
  const char *text = kvs->extra->last_error();
  return text != nullptr ? text : "";
}
