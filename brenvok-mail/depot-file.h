// A Depot database file opened directly by path, for the care of whole
// stores: reading every record, rewriting, optimising and repairing. Lock
// waits are bounded: Depot is asked for its lock without blocking, again and
// again with a growing pause, until a deadline.
#ifndef BRENVOK_MAIL_DEPOT_FILE_H_
#define BRENVOK_MAIL_DEPOT_FILE_H_

#include <depot.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

// How a Depot file is opened.
enum class DepotMode {
  kRead,    // reader, shared lock; the file must exist
  kWrite,   // writer, exclusive lock; the file must exist
  kCreate,  // writer, exclusive lock; created when missing
  kTrunc,   // writer, exclusive lock; created empty, any old content dropped
};

// Why an open failed.
enum class DepotFailure {
  kNone,
  kMissing,  // no such file
  kBusy,     // another process held the lock until the deadline
  kBroken,   // Depot calls the file broken: a writer died, or it was cut
  kSignal,   // a termination signal came in while waiting for the lock
  kOther,    // anything else: see DepotFile::error()
};

class DepotFile {
 public:
  DepotFile() = default;
  DepotFile(DepotFile &&) = default;
  DepotFile &operator=(DepotFile &&) = default;
  ~DepotFile() { close(); }

  // Opens path in mode, waiting at most timeout seconds for the lock
  // (0: one try). bnum is the bucket count of a file created now (0: QDBM's
  // default). Check ok() and failure() afterwards.
  static DepotFile open(const std::string &path, DepotMode mode, double timeout,
                        int bnum = 0);

  bool ok() const { return depot_ != nullptr; }
  DepotFailure failure() const { return failure_; }
  // Depot's text for the last failure.
  const std::string &error() const { return error_; }
  DEPOT *get() const { return depot_.get(); }

  // Calls visit(key, value) for every record, the value whole. A false
  // return from visit stops the walk. Returns false when the walk could not
  // be completed (a broken file or a read error), true otherwise.
  bool walk(const std::function<bool(std::string_view key,
                                     std::string_view value)> &visit);
  // The 4-byte little-endian count under key: true and *count when there is
  // a record of exactly 4 bytes; false otherwise (*size: the value's size,
  // -1 when absent).
  bool fetch_count(std::string_view key, int *count, int *size = nullptr);
  // Stores count under key as a 4-byte little-endian value, replacing any
  // record. False when Depot fails.
  bool put_count(std::string_view key, int count);
  bool put(std::string_view key, std::string_view value);
  bool remove(std::string_view key);  // false also when absent

  int records() const { return dprnum(depot_.get()); }
  int buckets() const { return dpbnum(depot_.get()); }
  int used_buckets() const { return dpbusenum(depot_.get()); }
  int file_size() const { return dpfsiz(depot_.get()); }

  // Writes what is in memory to the file, so that a kill after it leaves a
  // file that opens. False on failure.
  bool sync();
  // Rebuilds the file without dead regions and with bnum buckets (0: the
  // suggested count for its records). False on failure.
  bool optimize(int bnum);
  // Closes the file; false when Depot reports a failure. Closing twice is
  // harmless.
  bool close();

 private:
  struct Closer {
    void operator()(DEPOT *d) const { dpclose(d); }
  };
  std::unique_ptr<DEPOT, Closer> depot_;
  DepotFailure failure_ = DepotFailure::kNone;
  std::string error_;
};

// The bucket count suggested for a store of records records: twice as many,
// at least QDBM's small default, as a prime.
int depot_suggested_buckets(int records);

enum class RepairOutcome {
  kRepaired,   // it was broken; a copy was kept and it opens now
  kNotBroken,  // it opens as it is (perhaps another process repaired it)
  kFailed,     // see *error; the file is as it was, or as dprepair left it
};

// Repairs a broken Depot file in place with dprepair, after copying it to
// the first free name of path.broken, path.broken.1, ... (*backup). Repairs
// are serialised with the program's other runs by a BSD lock on the file,
// waited for at most timeout seconds. A file that opens after dprepair
// counts as repaired even when dprepair complained about a cut-off last
// record it salvaged around.
RepairOutcome depot_repair(const std::string &path, double timeout,
                           std::string *backup, std::string *error);

// Copies the bytes of the open file fd (a Depot file's own descriptor, so
// that no second descriptor of a locked file is ever closed) to a new file
// at to, forced to disk. False with *error; nothing is left at to then.
bool depot_copy_file(int fd, const std::string &to, std::string *error);

// The count a 4-byte little-endian value holds.
int depot_decode_count(std::string_view value);

#endif  // BRENVOK_MAIL_DEPOT_FILE_H_
