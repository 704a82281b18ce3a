// The engine-neutral key-value store behind the token databases. A store is
// opened with the engine registered at that moment and keeps it: every
// operation on the handle goes to that engine, whatever is registered later.
// The integer operations treat a value as a count of exactly 4 bytes, a
// signed 32-bit little-endian integer, and work with any engine; this module
// is the one place that knows that format.
#ifndef BRENVOK_KVS_KVS_H_
#define BRENVOK_KVS_KVS_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct XFilterKVS;

// The size of a count: a signed 32-bit little-endian integer.
inline constexpr int XFILTER_KVS_INT_SIZE = 4;

// Called per record by a walk with the record's key (NUL-terminated) and
// value, both valid only during the call. A negative return stops the walk.
typedef int (*XFilterKVSForeachFunc)(XFilterKVS *kvs, const char *key,
                                     const void *value, int size, void *data);

// The operations of an engine; all but begin and end must be set. Results
// are 0 on success and -1 on failure unless said otherwise.
struct XFilterKVSEngine {
  XFilterKVS *(*open)(const char *file);  // new handle, or NULL
  int (*close)(XFilterKVS *kvs);          // ends the engine's handle only
  int (*insert)(XFilterKVS *kvs, const char *key, const void *value,
                int size);  // fails when the key exists
  int (*delete_)(XFilterKVS *kvs, const char *key);  // fails when absent
  int (*update)(XFilterKVS *kvs, const char *key, const void *value,
                int size);  // creates or replaces
  // Copies at most size bytes of the value; returns how many, -1 if absent.
  int (*fetch)(XFilterKVS *kvs, const char *key, void *buf, int size);
  int (*begin)(XFilterKVS *kvs);  // optional start of a batch
  int (*end)(XFilterKVS *kvs);    // optional end of a batch
  int (*size)(XFilterKVS *kvs);   // number of records, -1 on error
  // 0 when the walk ran to its end or was stopped by the visit function, -1
  // when it could not start or could not read a record.
  int (*foreach)(XFilterKVS *kvs, XFilterKVSForeachFunc func, void *data);
};

// Looks key up in two stores of one engine at once, as a fetch from each
// would: copies at most size bytes of each value into the buffer of its
// store and sets results[0] and results[1] as the fetches would return.
typedef void (*XFilterKVSFetchPairFunc)(XFilterKVS *first, XFilterKVS *second,
                                        const char *key, void *first_buf,
                                        void *second_buf, int size,
                                        int results[2]);

struct XFilterKVSEngineExtra;

// What an engine tells of a whole store, for reports and for deciding when
// a store wants rebuilding.
struct XFilterKVSInfo {
  long records = -1;       // -1: not known
  long buckets = 0;        // 0: the engine has no buckets
  long long bytes = -1;    // its size on disk; -1: not known
  const char *where = "";  // how the engine finds it (static storage)
};

// What an engine that keeps the learn counters with its stores holds
// beside a store's records: an engine shared by many hosts cannot leave
// them to a file beside the store.
struct XFilterKVSCounters {
  int words = 0;     // token occurrences learned into the store
  int messages = 0;  // messages learned into it
  // Changes with every write to any store of the engine, by any process:
  // what was read holds while it stays the same. -1: not known.
  long long revision = -1;
};

// A walk that sees each record's key and whole value (valid during the
// call only); false from it stops the walk.
using XFilterKVSWalkFunc =
    std::function<bool(std::string_view key, std::string_view value)>;

// One count change of a batch: n occurrences of key, added or taken away.
struct XFilterKVSCountChange {
  const char *key;
  int n;
};

// What became of one change (in XFilterKVSCountRun::results).
enum XFilterKVSChangeResult : signed char {
  XFILTER_KVS_CHANGE_NONE = 0,        // not reached, or nothing to take away
  XFILTER_KVS_CHANGE_MADE = 1,        // the count was changed
  XFILTER_KVS_CHANGE_NOT_COUNT = -1,  // the record is no count: left alone
};

// The changes of a batch to one store, all in one direction.
struct XFilterKVSCountRun {
  XFilterKVS *kvs;
  const XFilterKVSCountChange *changes;
  size_t n_changes;
  bool add;       // add each n, creating the count; else take n away,
                  // removing the record at 0 or below
  bool want_sum;  // report the sum of the store's counts after the run
  // How many messages the run learns (add) or unlearns, for an engine that
  // keeps the counters: adding raises its messages by that many (to at most
  // 2^31-1) and its words by the total; taking away lowers its messages (to
  // no less than 0) and sets its words to the sum of its counts.
  int messages = 0;
  // Filled in by the apply:
  XFilterKVSChangeResult *results = nullptr;  // n_changes of them, or NULL
  // The occurrences changed (adding, also those of records that are not
  // counts, which count as learned); wraps like the counts.
  unsigned int total = 0;
  int sum = 0;  // with want_sum
  // With an engine that keeps the counters: the store's counters after the
  // runs (counted is then true).
  bool counted = false;
  XFilterKVSCounters counters = {};
};

// A record written in the same step as a batch of count changes (the
// ledger's entry for a learned message): value put under key, or the
// record removed (an absent one is no failure).
struct XFilterKVSRecordChange {
  XFilterKVS *kvs;
  std::string key;
  std::string value;
  bool remove = false;
  // With expect, the step is made only if the record is, just before this
  // change, present with value previous (had) or absent (!had): what the
  // writer decided on, which another writer may have changed meanwhile.
  bool expect = false;
  bool had = false;
  std::string previous = {};
};

// What a store of an engine that keeps the counters is to hold once it is
// replaced as a whole (xfilter_kvs_replace_contents()).
struct XFilterKVSContents {
  XFilterKVS *kvs;
  // Its records in any order, values as the basic operations give them
  // (counts of 4 bytes); NULL for none.
  const std::vector<std::pair<std::string, std::string>> *records = nullptr;
  XFilterKVSCounters counters;  // words and messages (not for the ledger)
};

struct XFilterKVS {
  char *file;               // the name the store was opened with, owned
  void *handle;             // the engine's database handle, opaque here
  XFilterKVSEngine engine;  // the operations of the engine that opened it
  const XFilterKVSEngineExtra *extra;  // that engine's extra operations
};

// Copies the engine's operations for the stores opened from now on; a later
// call replaces them. Returns 0, or -1 for a NULL engine (precondition
// warning; nothing changes).
int xfilter_kvs_set_engine(const XFilterKVSEngine *engine);
// Forgets the registered engine and its extra operations, as at the start
// of the process: nothing can be opened until one is registered again. Open
// stores keep theirs.
void xfilter_kvs_reset_engine(void);

// For engines: returns a new handle record with a copy of file, the engine's
// handle and the registered engine's operations. xfilter_kvs_close() frees
// it.
XFilterKVS *xfilter_kvs_handle_new(const char *file, void *handle);

// Return the handle's file name / engine handle, owned by the handle.
const char *xfilter_kvs_get_file(XFilterKVS *kvs);
void *xfilter_kvs_get_handle(XFilterKVS *kvs);

// Opens a store with the registered engine. Returns a new handle, owned by
// the caller until xfilter_kvs_close(); NULL on failure or when no engine is
// registered (precondition warning "ke.open != NULL").
XFilterKVS *xfilter_kvs_open(const char *file);
// Closes the store with the engine that opened it and frees the handle;
// returns the engine's result.
int xfilter_kvs_close(XFilterKVS *kvs);

// Forwarded to the engine that opened the store; each returns the engine's
// result, or -1 for a NULL handle (precondition warning "kvs != NULL").
int xfilter_kvs_insert(XFilterKVS *kvs, const char *key, const void *value,
                       int size);
int xfilter_kvs_delete(XFilterKVS *kvs, const char *key);
int xfilter_kvs_update(XFilterKVS *kvs, const char *key, const void *value,
                       int size);
int xfilter_kvs_fetch(XFilterKVS *kvs, const char *key, void *buf, int size);
// 0 when the engine has no batches.
int xfilter_kvs_begin(XFilterKVS *kvs);
int xfilter_kvs_end(XFilterKVS *kvs);
int xfilter_kvs_get_record_size(XFilterKVS *kvs);
int xfilter_kvs_foreach(XFilterKVS *kvs, XFilterKVSForeachFunc func,
                        void *data);

// A number that changes with every open, close, insert, update and delete
// of any store in this process. An open store is locked against other
// processes, so what was read from the stores holds while it stays the same.
unsigned long xfilter_kvs_change_serial(void);

// The integer operations take a key that is not NULL.
//
// The count under key: the first 4 bytes of its value (a longer value is
// read as far as that), or 0 when there is none or it is shorter.
int xfilter_kvs_fetch_int(XFilterKVS *kvs, const char *key);
// Stores a count; 0 or less removes an existing one. -1 when the record is
// not a count, or for 0 or less on an absent key.
int xfilter_kvs_set_int(XFilterKVS *kvs, const char *key, int value);
// Adds n to the count, creating it. -1 when the record is not a count.
int xfilter_kvs_increment(XFilterKVS *kvs, const char *key, int n);
// Subtracts n, removing the record at 0 or below. 0 when absent (nothing
// stored), -1 when the record is not a count.
int xfilter_kvs_decrement(XFilterKVS *kvs, const char *key, int n);
// The sum of all counts; records that are not counts are skipped. -1 when
// the walk fails (a sum of counts, which are all positive, never is).
int xfilter_kvs_count_sum(XFilterKVS *kvs);
// Stores the sum of all counts in *sum and returns 0; -1 when the walk fails,
// *sum then unchanged. The form for callers that must not take a failure for
// a total.
int xfilter_kvs_sum_counts(XFilterKVS *kvs, int *sum);

// The counts under key in two stores, as xfilter_kvs_fetch_int() reads them
// from each (counts[0] from first, counts[1] from second; -1 for a NULL
// handle, with the precondition warning). Two stores of an engine that can
// look one key up in both at once are read that way: the classifier reads
// every token from the junk and the clean store.
void xfilter_kvs_fetch_int_pair(XFilterKVS *first, XFilterKVS *second,
                                const char *key, int counts[2]);

// A hint that key is read from both stores soon, for engines that can start
// on it; others ignore it.
void xfilter_kvs_prefetch_pair(XFilterKVS *first, XFilterKVS *second,
                               const char *key);

// Reads the count under key as xfilter_kvs_fetch_int() does, telling what
// the record is: 1 with the count in *count, 0 for no record (or an empty
// value), -1 for a record that is not a count (or a NULL handle, with the
// precondition warning). *count is 0 unless a count was read.
int xfilter_kvs_read_int(XFilterKVS *kvs, const char *key, int *count);
// Adds n to (add) or subtracts n from the count xfilter_kvs_read_int() has
// just read under key, given what it returned (kind) and the count (old),
// exactly as xfilter_kvs_increment() or xfilter_kvs_decrement() would, but
// without reading the record again. Nothing may be written to the store in
// between. -1 for a kind that is not a count, as those two give.
int xfilter_kvs_change_read_int(XFilterKVS *kvs, const char *key, int kind,
                                int old, int n, bool add);
// Stores value as the count under key whatever its sign, creating or
// replacing the record; the engine's result of the update.
int xfilter_kvs_put_int(XFilterKVS *kvs, const char *key, int value);

// Reads a record met in a walk as a count: true, with the count in *count,
// when size is exactly 4; false for any other record.
bool xfilter_kvs_decode_int(const void *value, int size, int *count);
// Writes value as a count into out.
void xfilter_kvs_encode_int(int value, unsigned char out[XFILTER_KVS_INT_SIZE]);

// Owning pointer for C++ callers: closes the store when it goes.
struct XFilterKVSClose {
  void operator()(XFilterKVS *kvs) const { xfilter_kvs_close(kvs); }
};
using XFilterKVSPtr = std::unique_ptr<XFilterKVS, XFilterKVSClose>;

// Opening a store with bounds, for programs that are run by mail systems and
// must never wait without limit nor write where they only read. An engine
// offers it through a second, optional record of operations.

// How a store is opened by xfilter_kvs_open_bounded().
enum XFilterKVSAccess {
  XFILTER_KVS_READ = 0,    // read only, lock shared with other readers; the
                           // file must exist and is never changed
  XFILTER_KVS_WRITE = 1,   // read and write, created when missing, locked
                           // exclusively, as xfilter_kvs_open() opens it; a
                           // file a killed writer left broken is repaired
  XFILTER_KVS_UPDATE = 2,  // read and write; the file must exist, and a
                           // broken one is reported, never repaired
  XFILTER_KVS_CREATE = 3,  // the same, but created when missing
};

// Why xfilter_kvs_open_bounded() gave no store.
enum XFilterKVSOpenError {
  XFILTER_KVS_OPEN_OK = 0,
  XFILTER_KVS_OPEN_BUSY,         // another process kept it locked too long
  XFILTER_KVS_OPEN_INTERRUPTED,  // a termination signal came while waiting
  XFILTER_KVS_OPEN_MISSING,      // no such file (reading)
  XFILTER_KVS_OPEN_BROKEN,       // the file is damaged (reading)
  XFILTER_KVS_OPEN_FAILED,       // any other failure
  XFILTER_KVS_OPEN_UNRECOVERED,  // a writer killed in a batch left it half
                                 // changed, and it cannot be put right here
  XFILTER_KVS_OPEN_DENIED,       // the file, or the directory it is in, may
                                 // not be opened so by this user
  XFILTER_KVS_OPEN_UNAVAILABLE,  // the server that holds it cannot be
                                 // reached, refused us or answered wrong
};

struct XFilterKVSEngineExtra {
  // Opens file with access, trying the lock until lock_timeout seconds have
  // passed (0: one try; negative: no bound); buckets: of a store created now
  // (0: the engine's choice for token stores; XFILTER_KVS_FEW_RECORDS: for
  // a small one). NULL with *error set on failure.
  XFilterKVS *(*open_bounded)(const char *file, int access, double lock_timeout,
                              int buckets, int *error) = nullptr;
  // Writes everything changed so far to the file; 0, or -1 on failure.
  int (*sync)(XFilterKVS *kvs) = nullptr;
  // Optional: one lookup in two of the engine's stores, cheaper than two.
  XFilterKVSFetchPairFunc fetch_pair = nullptr;
  // Optional: starts bringing in what a lookup of key in both stores reads
  // first, for a xfilter_kvs_fetch_int_pair() of it a little later.
  void (*prefetch_pair)(XFilterKVS *first, XFilterKVS *second,
                        const char *key) = nullptr;
  // Optional, for engines across a network: the counts of n keys in two
  // stores at once (xfilter_kvs_fetch_ints()).
  // 0, or -1 when they could not be read.
  int (*fetch_ints)(XFilterKVS *first, XFilterKVS *second,
                    const char *const *keys, size_t n,
                    int (*counts)[2]) = nullptr;
  // Optional: a batch of count changes and records as one step
  // (xfilter_kvs_apply_changes(), whose results it returns); without it
  // the store layer applies them one by one with the engine's fetch,
  // insert, update and delete.
  int (*apply_counts)(XFilterKVSCountRun *runs, size_t n_runs,
                      const XFilterKVSRecordChange *records, size_t n_records,
                      int (*commit)(void *data), void *data) = nullptr;
  // Optional, for an engine that keeps the learn counters with each store:
  // the store's counters as of the engine's last answer (the open, a
  // lookup of many keys, a batch). 0, or -1 when it keeps none.
  int (*counters)(XFilterKVS *kvs, XFilterKVSCounters *counters) = nullptr;
  // Optional, with counters: makes each store of items hold exactly its
  // records and counters (and with empty_ledger, the engine's ledger
  // nothing), all in one step, provided no write came since revision (-1:
  // whatever came). 0; -2 when a write came (nothing changed); -1 on
  // failure (nothing changed).
  int (*replace_contents)(const XFilterKVSContents *items, size_t n,
                          bool empty_ledger, long long revision) = nullptr;
  // Every record with its whole value; 0, or -1 when the walk could not
  // start or read a record.
  int (*walk)(XFilterKVS *kvs, const XFilterKVSWalkFunc &visit) = nullptr;
  // Fills *info; 0, or -1 on failure.
  int (*info)(XFilterKVS *kvs, XFilterKVSInfo *info) = nullptr;
  // A new store at file, open for writing and locked, holding the records
  // of kvs for which keep returns true (all when keep is empty), laid out
  // anew with buckets buckets (0: for its records). NULL on failure, with
  // nothing left at file.
  XFilterKVS *(*rebuild)(
      XFilterKVS *kvs, const char *file, int buckets,
      const std::function<bool(std::string_view key)> &keep) = nullptr;
  // A new, empty store at file (any old content dropped), open for writing
  // and laid out for about records records (XFILTER_KVS_FEW_RECORDS: a
  // small store). NULL on failure.
  XFilterKVS *(*create)(const char *file, int records) = nullptr;
  // Makes the open store fresh the store at file, replacing what was there;
  // fresh stays open. 0, or -1 on failure.
  int (*replace)(XFilterKVS *fresh, const char *file) = nullptr;
  // Repairs the store at file when a writer left it broken, waiting at most
  // timeout seconds for other repairs; with keep_copy the broken store is
  // kept first (its name in *backup). An XFilterKVSRepair, with *error
  // saying why for XFILTER_KVS_REPAIR_FAILED.
  int (*repair)(const char *file, double timeout, bool keep_copy,
                std::string *backup, std::string *error) = nullptr;
  // Writes value under key, replacing any record; keys may hold any byte.
  // 0, or -1 on failure.
  int (*put)(XFilterKVS *kvs, std::string_view key,
             std::string_view value) = nullptr;
  // Removes the record under key; -1 when absent or on failure.
  int (*remove)(XFilterKVS *kvs, std::string_view key) = nullptr;
  // The engine's words for its last failure (static storage), or NULL.
  const char *(*last_error)(void) = nullptr;
  // Optional: whether that failure was a server out of reach (no
  // connection, or no answer in time), which trying again at once meets
  // too.
  bool (*unreachable)(void) = nullptr;
};

// Buckets for a store that stays small (the ledger of learned messages).
inline constexpr int XFILTER_KVS_FEW_RECORDS = -1;

enum XFilterKVSRepair {
  XFILTER_KVS_REPAIRED = 0,    // it was broken and reads to its end now
  XFILTER_KVS_NOT_BROKEN = 1,  // it opens and every record reads
  XFILTER_KVS_REPAIR_FAILED = 2,
};

// Copies the extra operations (NULL clears them). Returns 0.
int xfilter_kvs_set_engine_extra(const XFilterKVSEngineExtra *extra);
// Opens a store like xfilter_kvs_open() but with the access and lock bound
// given. Returns a new handle (close with xfilter_kvs_close()), or NULL with
// *error set; XFILTER_KVS_OPEN_FAILED when the engine cannot open this way.
XFilterKVS *xfilter_kvs_open_bounded(const char *file, int access,
                                     double lock_timeout, int *error);
// The same, with the bucket count of a store created now (see open_bounded).
XFilterKVS *xfilter_kvs_open_sized(const char *file, int access,
                                   double lock_timeout, int buckets,
                                   int *error);

// The batched operations, which an engine across a network answers in one
// round trip each, and the whole-store operations. Each goes to the engine
// that opened the store(s); where an engine has no such operation the
// store layer does the work with the engine's basic ones, or (for the
// whole-store operations) fails with -1 / NULL.

// Whether the engine of both stores answers xfilter_kvs_fetch_ints() for
// many keys at once (an engine across a network), so that a caller should
// ask for everything it may need in one call; otherwise the call goes key
// by key, and asking only for what is needed costs least.
bool xfilter_kvs_batches_lookups(XFilterKVS *first, XFilterKVS *second);
// The counts of keys[0..n) in both stores, as xfilter_kvs_fetch_int_pair()
// reads each: counts[i][0] from first, counts[i][1] from second. 0, or -1
// when an engine across a network could not answer (counts then all 0).
int xfilter_kvs_fetch_ints(XFilterKVS *first, XFilterKVS *second,
                           const char *const *keys, size_t n, int (*counts)[2]);

// Applies the runs in order as one step, each as xfilter_kvs_increment() or
// xfilter_kvs_decrement() of every change would, filling in their results,
// totals and sums; then calls commit(data) (NULL: none), which writes what
// the caller keeps beside the counts. 0 when all is done. When a change, a
// sum or commit fails, every change already made is taken back: -1 for a
// failed run (its store, its results so far), -2 for a failed commit.
int xfilter_kvs_apply_counts(XFilterKVSCountRun *runs, size_t n_runs,
                             int (*commit)(void *data), void *data);
// The same, with records written in the same step after the runs (before
// commit), and taken back with them on failure; -3 (nothing changed) when
// a record was not as its change expects. An engine that keeps the
// counters applies it all at once, counters included, and calls commit
// only once it is made: there commit must not fail.
int xfilter_kvs_apply_changes(XFilterKVSCountRun *runs, size_t n_runs,
                              const XFilterKVSRecordChange *records,
                              size_t n_records, int (*commit)(void *data),
                              void *data);

// Whether the store's engine keeps the learn counters with it (then read
// them from *counters, which is left alone otherwise).
bool xfilter_kvs_counters(XFilterKVS *kvs, XFilterKVSCounters *counters);
// Replaces the stores of items, and with empty_ledger empties the ledger
// of their engine, in one step (see replace_contents). -1 when the engine
// cannot.
int xfilter_kvs_replace_contents(const XFilterKVSContents *items, size_t n,
                                 bool empty_ledger, long long revision);

int xfilter_kvs_walk(XFilterKVS *kvs, const XFilterKVSWalkFunc &visit);
int xfilter_kvs_info(XFilterKVS *kvs, XFilterKVSInfo *info);
XFilterKVS *xfilter_kvs_rebuild(
    XFilterKVS *kvs, const char *file, int buckets,
    const std::function<bool(std::string_view key)> &keep);
// With the registered engine: a new, empty store at file, laid out for
// about records records.
XFilterKVS *xfilter_kvs_create(const char *file, int records);
int xfilter_kvs_replace(XFilterKVS *fresh, const char *file);
// Writes value under key (any bytes), replacing any record; removes the
// record under key. 0, or -1 on failure (remove: also when absent).
int xfilter_kvs_put(XFilterKVS *kvs, std::string_view key,
                    std::string_view value);
int xfilter_kvs_remove(XFilterKVS *kvs, std::string_view key);
// Stores count under key (any bytes) as a count, replacing any record.
int xfilter_kvs_put_count(XFilterKVS *kvs, std::string_view key, int count);
// The engine's words for the last failure of a store of kvs's engine; ""
// when it has none.
const char *xfilter_kvs_last_error(XFilterKVS *kvs);
// Whether the last failure of kvs's engine was its server out of reach.
bool xfilter_kvs_unreachable(XFilterKVS *kvs);
// The same for the registered engine, when no store could be opened.
const char *xfilter_kvs_engine_last_error(void);
// With the registered engine; XFILTER_KVS_REPAIR_FAILED without one.
int xfilter_kvs_repair(const char *file, double timeout, bool keep_copy,
                       std::string *backup, std::string *error);
// Writes the store's changes to its file. Returns 0 when done or when the
// engine needs no such step, -1 on failure or for a NULL handle.
int xfilter_kvs_sync(XFilterKVS *kvs);

#endif  // BRENVOK_KVS_KVS_H_
