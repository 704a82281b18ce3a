// One QDBM Depot database file: opening it with a bounded lock wait,
// repairing it, telling it from other files by its magic, looking records
// up (through the reads and the map of depot-map.h), writing them, walking,
// syncing, rebuilding and closing it. The QDBM engine of the key-value store
// is built on this class, and so is every operation on a whole store; no
// other code calls Depot.
#ifndef BRENVOK_KVS_DEPOT_FILE_H_
#define BRENVOK_KVS_DEPOT_FILE_H_

#include <depot.h>
#include <glib.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kvs/depot-map.h"
#include "kvs/kvs.h"

// How a Depot file is opened.
enum class DepotMode {
  kRead,    // reader, shared lock; the file must exist
  kWrite,   // writer, exclusive lock; the file must exist
  kCreate,  // writer, exclusive lock; created when missing
  kTrunc,   // writer, exclusive lock; created empty, any old content dropped
};

// QDBM's own bucket count for a new file.
inline constexpr int kDepotDefaultBuckets = 8191;

// A point in g_get_monotonic_time() units until which a lock is waited for;
// negative: no bound.
using DepotDeadline = gint64;
// Takes the BSD lock operation (LOCK_EX or LOCK_SH) on fd, trying without
// blocking, again and again with the pause of a Depot lock wait, until the
// deadline; a termination signal ends the wait (*signalled true).
bool depot_flock_until(int fd, int operation, DepotDeadline deadline,
                       bool *signalled);
// The deadline timeout seconds from now (negative: no bound; 0: one try).
DepotDeadline depot_deadline_in(double timeout);

class DepotFile {
 public:
  DepotFile() = default;
  DepotFile(DepotFile &&) = default;
  DepotFile &operator=(DepotFile &&) = default;
  ~DepotFile() { close(); }

  // Opens path in mode, trying Depot's lock without blocking, again and
  // again with a growing pause, until the deadline; a termination signal
  // ends the wait. bnum is the bucket count of a file created now (0:
  // QDBM's default). With repair, a writer that finds the file left broken
  // (a killed writer, a full disk) repairs it in place, once, with one
  // warning. Check ok() and failure() afterwards.
  static DepotFile open_until(const std::string &path, DepotMode mode,
                              DepotDeadline deadline, int bnum = 0,
                              bool repair = false);
  // The same with a wait of at most timeout seconds (0: one try).
  static DepotFile open(const std::string &path, DepotMode mode, double timeout,
                        int bnum = 0) {
    return open_until(path, mode, depot_deadline_in(timeout), bnum);
  }

  bool ok() const { return depot_ != nullptr; }
  // Why the open failed: XFILTER_KVS_OPEN_OK while it is open.
  XFilterKVSOpenError failure() const { return failure_; }
  // Depot's text for the last failure.
  const std::string &error() const { return error_; }
  DEPOT *get() const { return depot_.get(); }
  const std::string &path() const { return path_; }
  bool writable() const { return depot_ != nullptr && depot_->wmode; }

  // Lookups through the record reads and the map of the file (depot-map.h),
  // made on first use with the read budget given. They never change the
  // file. Where the map may not be used (allowed false: the file layout of
  // the linked QDBM was not checked), find() answers kUnknown and every
  // lookup, in-place overwrite and size probe is left to Depot's own calls.
  void use_map(long read_budget, bool allowed) {
    read_budget_ = read_budget;
    map_allowed_ = allowed;
  }
  DepotRecord find(const DepotSearchKey &key);
  DepotRecord find(std::string_view key) { return find(depot_search_key(key)); }
  void prefetch(unsigned first_hash) {
    if (map_allowed_) map().prefetch(first_hash);
  }
  DepotMap &map();

  // Depot's own lookup: at most size bytes of the value under key copied to
  // buf; the number copied, or -1 when absent or on failure.
  int get_value(std::string_view key, void *buf, int size) const;
  // Calls visit(key, value) for every record, the value whole. A false
  // return from visit stops the walk. Returns false when the walk could not
  // be completed (a broken file or a read error), true otherwise.
  bool walk(const std::function<bool(std::string_view key,
                                     std::string_view value)> &visit);

  // The writes. Each reserves the room it may need first, so that a full
  // disk fails the write before Depot touches the file (Depot stops writing
  // to a file for good after one failed write). False on failure.
  bool insert(std::string_view key, std::string_view value);  // key is new
  bool put(std::string_view key, std::string_view value);     // any key
  bool remove(std::string_view key);  // false also when absent
  // The 4-byte count under key: true and *count when there is a record of
  // exactly 4 bytes; false otherwise (*size: the value's size, -1 when
  // absent).
  bool fetch_count(std::string_view key, int *count, int *size = nullptr);
  // Stores count under key as a count, replacing any record.
  bool put_count(std::string_view key, int count);

  int records() const { return dprnum(depot_.get()); }
  int buckets() const { return dpbnum(depot_.get()); }
  int used_buckets() const { return dpbusenum(depot_.get()); }
  int file_size() const { return dpfsiz(depot_.get()); }
  int fd() const { return dpfdesc(depot_.get()); }

  // Writes what is in memory to the file, so that a kill after it leaves a
  // file that opens. A reader has nothing to write. False on failure.
  bool sync();
  // Rebuilds the file without dead regions and with bnum buckets (0: the
  // suggested count for its records). False on failure.
  bool optimize(int bnum);
  // Closes the file; false when Depot reports a failure. Closing twice is
  // harmless. Room reserved and not used goes back to the file system.
  bool close();

 private:
  // Makes sure a record of key_size and value_size bytes can be appended.
  bool reserve_room(size_t key_size, int value_size);
  // Overwrites the value of a live record of the same size where it lies.
  bool overwrite_in_place(std::string_view key, std::string_view value);

  struct Closer {
    void operator()(DEPOT *d) const { dpclose(d); }
  };
  std::unique_ptr<DEPOT, Closer> depot_;
  std::unique_ptr<DepotMap> map_;
  long read_budget_ = DepotMap::kBudgetByFileSize;
  bool map_allowed_ = true;
  std::string path_;
  XFilterKVSOpenError failure_ = XFILTER_KVS_OPEN_OK;
  std::string error_;
  off_t reserved_end_ = 0;   // the file's blocks are allocated up to here
  bool can_reserve_ = true;  // false where the file system cannot
};

// The searches of file maps made in this process (a test resets it).
long &depot_map_searches();

// The bucket count suggested for a store of records records: twice as many,
// at least QDBM's small default, as a prime.
int depot_suggested_buckets(int records);

// True when the file fd starts with Depot's magic (either byte order): only
// such a file may be repaired; anything else is not ours to rewrite.
bool depot_has_magic(int fd);

enum class RepairOutcome {
  kRepaired,   // it was broken and opens and reads to its end now (a copy
               // was kept if asked)
  kNotBroken,  // it opens and every record reads as it is (perhaps another
               // process repaired it)
  kFailed,     // see *error; the file is as it was, or as dprepair left it
};

// Repairs a broken Depot file in place with dprepair, with keep_copy after
// copying it to the first free name of path.broken, path.broken.1, ...
// (*backup). A file is broken when it does not open or when a walk of its
// records does not reach the end (a record region overwritten with
// garbage). Repairs are serialised with the program's other runs by a BSD
// lock on the file, waited for until the deadline. A file that opens and
// reads to its end after dprepair counts as repaired even when dprepair
// complained about a cut-off last record it salvaged around.
RepairOutcome depot_repair(const std::string &path, DepotDeadline deadline,
                           bool keep_copy, std::string *backup,
                           std::string *error);

// Copies the bytes of the open file fd (a Depot file's own descriptor, so
// that no second descriptor of a locked file is ever closed) to a new file
// at to, forced to disk. False with *error; nothing is left at to then.
bool depot_copy_file(int fd, const std::string &to, std::string *error);

#endif  // BRENVOK_KVS_DEPOT_FILE_H_
