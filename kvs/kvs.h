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

struct XFilterKVS {
  char *file;                    // the name the store was opened with, owned
  void *handle;                  // the engine's database handle, opaque here
  XFilterKVSEngine engine;       // the operations of the engine that opened it
  int (*sync)(XFilterKVS *kvs);  // that engine's sync, NULL when it has none
  XFilterKVSFetchPairFunc fetch_pair;  // that engine's, NULL when it has none
  void (*prefetch_pair)(XFilterKVS *first, XFilterKVS *second,
                        const char *key);  // the same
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
  XFILTER_KVS_READ = 0,   // read only, lock shared with other readers; the
                          // file must exist and is never changed
  XFILTER_KVS_WRITE = 1,  // read and write, created when missing, locked
                          // exclusively, as xfilter_kvs_open() opens it
};

// Why xfilter_kvs_open_bounded() gave no store.
enum XFilterKVSOpenError {
  XFILTER_KVS_OPEN_OK = 0,
  XFILTER_KVS_OPEN_BUSY,         // another process kept it locked too long
  XFILTER_KVS_OPEN_INTERRUPTED,  // a termination signal came while waiting
  XFILTER_KVS_OPEN_MISSING,      // no such file (reading)
  XFILTER_KVS_OPEN_BROKEN,       // the file is damaged (reading)
  XFILTER_KVS_OPEN_FAILED,       // any other failure
};

struct XFilterKVSEngineExtra {
  // Opens file with access, trying the lock until lock_timeout seconds have
  // passed (0: one try; negative: no bound). NULL with *error set on failure.
  XFilterKVS *(*open_bounded)(const char *file, int access, double lock_timeout,
                              int *error);
  // Writes everything changed so far to the file; 0, or -1 on failure.
  int (*sync)(XFilterKVS *kvs);
  // Optional: one lookup in two of the engine's stores, cheaper than two.
  XFilterKVSFetchPairFunc fetch_pair;
  // Optional: starts bringing in what a lookup of key in both stores reads
  // first, for a xfilter_kvs_fetch_int_pair() of it a little later.
  void (*prefetch_pair)(XFilterKVS *first, XFilterKVS *second, const char *key);
};

// Copies the extra operations (NULL clears them). Returns 0.
int xfilter_kvs_set_engine_extra(const XFilterKVSEngineExtra *extra);
// Opens a store like xfilter_kvs_open() but with the access and lock bound
// given. Returns a new handle (close with xfilter_kvs_close()), or NULL with
// *error set; XFILTER_KVS_OPEN_FAILED when the engine cannot open this way.
XFilterKVS *xfilter_kvs_open_bounded(const char *file, int access,
                                     double lock_timeout, int *error);
// Writes the store's changes to its file. Returns 0 when done or when the
// engine needs no such step, -1 on failure or for a NULL handle.
int xfilter_kvs_sync(XFilterKVS *kvs);

#endif  // BRENVOK_KVS_KVS_H_
