#include "kvs/depot-file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/fd-io.h"
#include "util/owned.h"
#include "util/termination.h"

namespace {

// Depot's own blocking lock wait retries through signals, so a run waiting
// for another to finish could not be stopped. The wait polls the
// non-blocking lock instead, with a pause that grows up to this bound.
constexpr useconds_t kFirstLockPause = 1000;
constexpr useconds_t kMaxLockPause = 5 * 1000;

// Depot's record header (seven ints) and slack for its padding.
constexpr off_t kRecordOverhead = 7 * 4 + 64;
// Room for new records is allocated ahead this much at a time.
constexpr off_t kReserveChunk = 256 * 1024;

int mode_flags(DepotMode mode) {
  switch (mode) {
    case DepotMode::kRead:
      return DP_OREADER;
    case DepotMode::kWrite:
      return DP_OWRITER;
    case DepotMode::kCreate:
      return DP_OWRITER | DP_OCREAT;
    case DepotMode::kTrunc:
      return DP_OWRITER | DP_OCREAT | DP_OTRUNC;
  }
  return DP_OREADER;
}

// A freeing holder for what Depot allocates with malloc.
struct FreeDeleter {
  void operator()(char *p) const { free(p); }
};
using DepotBuffer = std::unique_ptr<char, FreeDeleter>;

// Sleeps the next pause of a lock wait, never past the deadline. False when
// the wait is over: the deadline has passed (*signalled false) or a
// termination signal came (*signalled true).
bool pause_for_lock(DepotDeadline deadline, useconds_t *pause,
                    bool *signalled) {
  *signalled = termination_signal() != 0;
  if (*signalled) return false;
  useconds_t wait = *pause;
  if (deadline >= 0) {
    gint64 left = deadline - g_get_monotonic_time();
    if (left <= 0) return false;
    if (static_cast<gint64>(wait) > left) wait = static_cast<useconds_t>(left);
  }
  usleep(wait);
  *pause = std::min(*pause * 2, kMaxLockPause);
  return true;
}

bool flock_until(int fd, DepotDeadline deadline) {
  bool signalled;
  return depot_flock_until(fd, LOCK_EX, deadline, &signalled);
}

std::string free_backup_name(const std::string &path) {
  std::string name = path + ".broken";
  for (int i = 1; access(name.c_str(), F_OK) == 0; i++)
    name = path + ".broken." + std::to_string(i);
  return name;
}

// Whether the open file reads to its end: opening checks only Depot's
// header, and a record region overwritten with garbage shows only to a walk
// of every record, as check and dump make.
bool reads_to_end(DepotFile &file) {
  return file.ok() &&
         file.walk([](std::string_view, std::string_view) { return true; });
}

// The repair of the file fd (at path) done on a copy of it in a new
// directory of this process's own beside it, then renamed over path:
// dprepair writes a file of a fixed name beside the one it repairs, which
// must never be a name another process could have put a link under.
// dprepair reports a failure when it had to drop a cut-off last record,
// yet leaves a file that opens: whether the copy opens and reads to its end
// is what counts.
// The private directories of repairs of path begin with this; one that is
// there when a repair of path starts (holding its lock) was left by a
// repair that was killed.
std::string repair_dir_prefix(const std::string &path) {
  GCharPtr base(g_path_get_basename(path.c_str()));
  return std::string(".repair-") + base.get() + "-";
}

void remove_private_dir(const std::string &dir) {
  if (GDir *d = g_dir_open(dir.c_str(), 0, nullptr)) {
    while (const char *name = g_dir_read_name(d))
      unlink((dir + "/" + name).c_str());
    g_dir_close(d);
  }
  rmdir(dir.c_str());
}

void remove_killed_repairs(const std::string &path) {
  GCharPtr dir(g_path_get_dirname(path.c_str()));
  std::string prefix = repair_dir_prefix(path);
  GDir *d = g_dir_open(dir.get(), 0, nullptr);
  if (d == nullptr) return;
  std::vector<std::string> left;
  while (const char *name = g_dir_read_name(d))
    if (g_str_has_prefix(name, prefix.c_str()))
      left.push_back(std::string(dir.get()) + "/" + name);
  g_dir_close(d);
  for (const std::string &p : left) {
    struct stat st;
    // Only a directory of this program's, never a link planted there.
    if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      remove_private_dir(p);
  }
}

bool repair_privately(int fd, const std::string &path, std::string *error) {
  GCharPtr dir(g_path_get_dirname(path.c_str()));
  std::string tmpl =
      std::string(dir.get()) + "/" + repair_dir_prefix(path) + "XXXXXX";
  if (g_mkdtemp_full(tmpl.data(), 0700) == nullptr) {
    *error = tmpl + ": " + g_strerror(errno);
    return false;
  }
  GCharPtr base(g_path_get_basename(path.c_str()));
  std::string copy = tmpl + "/" + base.get();
  bool ok = depot_copy_file(fd, copy, error);
  if (ok) {
    bool repaired = dprepair(copy.c_str()) != 0;
    std::string complaint = repaired ? "" : dperrmsg(dpecode);
    DepotFile check = DepotFile::open(copy, DepotMode::kRead, 0);
    ok = reads_to_end(check);
    if (!ok && check.ok())
      *error = "the repaired file cannot be read to its end";
    else if (!ok)
      *error = complaint.empty() ? check.error() : complaint;
  }
  if (ok) {
    // The repaired file takes the broken one's permissions, then its name.
    struct stat st;
    if (fstat(fd, &st) == 0) chmod(copy.c_str(), st.st_mode & 07777);
    ok = rename(copy.c_str(), path.c_str()) == 0;
    if (!ok) *error = path + ": rename: " + g_strerror(errno);
  }
  // What is left of the private directory goes: the copy, and what dprepair
  // wrote beside it.
  remove_private_dir(tmpl);
  return ok;
}

}  // namespace

bool depot_flock_until(int fd, int operation, DepotDeadline deadline,
                       bool *signalled) {
  useconds_t pause = kFirstLockPause;
  *signalled = false;
  while (flock(fd, operation | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (!pause_for_lock(deadline, &pause, signalled)) return false;
  }
  return true;
}

DepotDeadline depot_deadline_in(double timeout) {
  if (timeout < 0) return -1;
  return g_get_monotonic_time() + static_cast<gint64>(timeout * G_USEC_PER_SEC);
}

DepotFile DepotFile::open_until(const std::string &path, DepotMode mode,
                                DepotDeadline deadline, int bnum, bool repair) {
  DepotFile file;
  file.path_ = path;
  if (mode == DepotMode::kRead || mode == DepotMode::kWrite) {
    // Depot would create nothing for these, but tell the cases apart: no
    // file is missing whether its directory is missing or is no directory.
    if (access(path.c_str(), F_OK) != 0 &&
        (errno == ENOENT || errno == ENOTDIR)) {
      file.failure_ = XFILTER_KVS_OPEN_MISSING;
      file.error_ = "no such file";
      return file;
    }
  }
  useconds_t pause = kFirstLockPause;
  for (;;) {
    DEPOT *depot = dpopen(path.c_str(), mode_flags(mode) | DP_OLCKNB, bnum);
    int open_errno = errno;
    if (depot != nullptr) {
      file.depot_.reset(depot);
      file.failure_ = XFILTER_KVS_OPEN_OK;
      file.error_.clear();
      return file;
    }
    int code = dpecode;
    if (code == DP_EBROKEN && repair && mode != DepotMode::kRead) {
      repair = false;  // once
      std::string why;
      RepairOutcome outcome =
          depot_repair(path, deadline, false, nullptr, &why);
      if (outcome == RepairOutcome::kRepaired)
        g_warning("Database file %s was left broken and has been repaired",
                  path.c_str());
      if (outcome != RepairOutcome::kFailed) continue;
      if (termination_signal() != 0) {
        file.failure_ = XFILTER_KVS_OPEN_INTERRUPTED;
        file.error_ = "interrupted while waiting for the lock";
        return file;
      }
    }
    if (code == DP_EOPEN && (open_errno == EACCES || open_errno == EPERM)) {
      // The file, or a directory on the way to it, is not this user's to
      // open so: told apart from a file that is not a database.
      file.failure_ = XFILTER_KVS_OPEN_DENIED;
      file.error_ = "permission denied";
      return file;
    }
    if (code != DP_ELOCK) {
      file.failure_ = code == DP_EBROKEN ? XFILTER_KVS_OPEN_BROKEN
                                         : XFILTER_KVS_OPEN_FAILED;
      file.error_ = dperrmsg(code);
      return file;
    }
    bool signalled;
    if (!pause_for_lock(deadline, &pause, &signalled)) {
      file.failure_ =
          signalled ? XFILTER_KVS_OPEN_INTERRUPTED : XFILTER_KVS_OPEN_BUSY;
      file.error_ =
          signalled ? "interrupted while waiting for the lock" : dperrmsg(code);
      return file;
    }
  }
}

DepotMap &DepotFile::map() {
  if (map_ == nullptr)
    map_ = std::make_unique<DepotMap>(depot_.get(), read_budget_);
  return *map_;
}

DepotRecord DepotFile::find(const DepotSearchKey &key) {
  if (!map_allowed_) return {};
  depot_map_searches()++;
  return map().find(key);
}

long &depot_map_searches() {
  static long searches = 0;
  return searches;
}

int DepotFile::get_value(std::string_view key, void *buf, int size) const {
  return dpgetwb(depot_.get(), key.data(), static_cast<int>(key.size()), 0,
                 size, static_cast<char *>(buf));
}

bool DepotFile::walk(
    const std::function<bool(std::string_view, std::string_view)> &visit) {
  DEPOT *depot = depot_.get();
  if (!dpiterinit(depot)) return false;
  int key_size;
  while (char *raw_key = dpiternext(depot, &key_size)) {
    DepotBuffer key(raw_key);
    int value_size;
    DepotBuffer value(dpget(depot, key.get(), key_size, 0, -1, &value_size));
    if (value == nullptr) return false;
    if (!visit(std::string_view(key.get(), key_size),
               std::string_view(value.get(), value_size)))
      return true;
  }
  // The iterator ends with "no item" at the end; anything else is a fault.
  return dpecode == DP_ENOITEM && !dpfatalerror(depot);
}

bool DepotFile::reserve_room(size_t key_size, int value_size) {
  if (!can_reserve_) return true;
  off_t end = dpfsiz(depot_.get());
  off_t need =
      kRecordOverhead + static_cast<off_t>(key_size) + std::max(value_size, 0);
  if (end + need <= reserved_end_) return true;
  for (off_t len : {std::max(kReserveChunk, need), need}) {
    if (fallocate(fd(), FALLOC_FL_KEEP_SIZE, end, len) == 0) {
      reserved_end_ = end + len;
      return true;
    }
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
      can_reserve_ = false;
      return true;
    }
  }
  return false;
}

// A live record that keeps its value size is overwritten in place: dpput
// would rewrite the same record head and the value and change nothing else
// in the file, at the cost of a search through system calls. The file is
// open as a writer, so Depot holds its exclusive lock. Everything else (a
// new record, a deleted one, another size) is left to Depot.
bool DepotFile::overwrite_in_place(std::string_view key,
                                   std::string_view value) {
  if (!writable() || !map_allowed_) return false;
  DepotRecord record = find(key);
  if (record.found != DepotFind::kRecord ||
      record.value_size != static_cast<int>(value.size()))
    return false;
  return pwrite(fd(), value.data(), value.size(),
                static_cast<off_t>(record.value_offset)) ==
         static_cast<ssize_t>(value.size());
}

bool DepotFile::insert(std::string_view key, std::string_view value) {
  if (!reserve_room(key.size(), static_cast<int>(value.size()))) return false;
  return dpput(depot_.get(), key.data(), static_cast<int>(key.size()),
               value.data(), static_cast<int>(value.size()), DP_DKEEP) != 0;
}

bool DepotFile::put(std::string_view key, std::string_view value) {
  if (overwrite_in_place(key, value)) return true;
  int size = static_cast<int>(value.size());
  // A value no longer than the one stored is overwritten in place; anything
  // else is appended anew and needs room.
  if (!reserve_room(key.size(), size) &&
      dpvsiz(depot_.get(), key.data(), static_cast<int>(key.size())) < size)
    return false;
  return dpput(depot_.get(), key.data(), static_cast<int>(key.size()),
               value.data(), size, DP_DOVER) != 0;
}

bool DepotFile::remove(std::string_view key) {
  // Room to put the record back is kept before it goes, where there is
  // room, so that undoing a message that deleted it works on a nearly full
  // disk. Removing needs none itself: it marks the record where it lies,
  // which is how an undo or a recovery takes back what a full disk cut off.
  DepotRecord record = find(key);
  int size =
      record.found == DepotFind::kRecord ? record.value_size
      : record.found == DepotFind::kAbsent
          ? 0
          : dpvsiz(depot_.get(), key.data(), static_cast<int>(key.size()));
  (void)reserve_room(key.size(), size);
  return dpout(depot_.get(), key.data(), static_cast<int>(key.size())) != 0;
}

bool DepotFile::fetch_count(std::string_view key, int *count, int *size) {
  char buf[5];
  int n = get_value(key, buf, sizeof(buf));
  if (size != nullptr) *size = n;
  return xfilter_kvs_decode_int(buf, n, count);
}

bool DepotFile::put_count(std::string_view key, int count) {
  unsigned char buf[XFILTER_KVS_INT_SIZE];
  xfilter_kvs_encode_int(count, buf);
  return put(key, std::string_view(reinterpret_cast<char *>(buf), sizeof(buf)));
}

bool DepotFile::sync() {
  if (!writable()) return depot_ != nullptr;
  return dpsync(depot_.get()) != 0;
}

bool DepotFile::optimize(int bnum) {
  if (bnum <= 0) bnum = depot_suggested_buckets(records());
  return dpoptimize(depot_.get(), bnum) != 0;
}

bool DepotFile::close() {
  if (depot_ == nullptr) return true;
  map_.reset();  // its map goes before the file it maps
  off_t end = dpfsiz(depot_.get());
  if (reserved_end_ > end)
    fallocate(fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, end,
              reserved_end_ - end);
  reserved_end_ = 0;
  bool ok = dpclose(depot_.release()) != 0;
  if (!ok) error_ = dperrmsg(dpecode);
  return ok;
}

int depot_suggested_buckets(int records) {
  // QDBM advises half to four times the records; twice keeps chains short
  // while the file grows without being rebuilt again soon.
  long want = std::max(2L * std::max(records, 0), long{kDepotDefaultBuckets});
  want = std::min(want, long{G_MAXINT / 2});
  return dpprimenum(static_cast<int>(want));
}

bool depot_has_magic(int fd) {
  static const char kLittle[] = "[depot]\n\f";
  static const char kBig[] = "[DEPOT]\n\f";
  constexpr size_t kMagicSize = sizeof(kLittle) - 1;
  char head[kMagicSize];
  ssize_t n = pread(fd, head, kMagicSize, 0);
  return n == static_cast<ssize_t>(kMagicSize) &&
         (memcmp(head, kLittle, kMagicSize) == 0 ||
          memcmp(head, kBig, kMagicSize) == 0);
}

bool depot_copy_file(int fd, const std::string &to, std::string *error) {
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    *error = to + ": " + g_strerror(errno);
    return false;
  }
  bool ok = fd_copy_contents(fd, out) && fsync(out) == 0;
  int saved = errno;
  if (::close(out) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    *error = to + ": " + g_strerror(saved);
    unlink(to.c_str());
  }
  return ok;
}

RepairOutcome depot_repair(const std::string &path, DepotDeadline deadline,
                           bool keep_copy, std::string *backup,
                           std::string *error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = g_strerror(errno);
    return RepairOutcome::kFailed;
  }
  RepairOutcome outcome = RepairOutcome::kFailed;
  if (!flock_until(fd, deadline)) {
    *error = "another run is repairing it";
  } else {
    remove_killed_repairs(path);
    // Another process may have repaired it while this one waited. A file
    // that opens is whole only when every record reads; the reader stays
    // open while the repair goes on, so that no writer changes the file
    // that is being copied.
    DepotFile probe = DepotFile::open_until(path, DepotMode::kRead, deadline);
    if (reads_to_end(probe)) {
      outcome = RepairOutcome::kNotBroken;
    } else if (!probe.ok() && probe.failure() != XFILTER_KVS_OPEN_BROKEN) {
      *error = probe.error();
    } else if (!depot_has_magic(fd)) {
      *error = "not a Depot database file";
    } else {
      std::string name;
      bool copied = true;
      if (keep_copy) {
        name = free_backup_name(path);
        copied = depot_copy_file(fd, name, error);
        if (copied && backup != nullptr) *backup = name;
      }
      if (copied && repair_privately(fd, path, error)) {
        DepotFile check =
            DepotFile::open_until(path, DepotMode::kRead, deadline);
        if (reads_to_end(check))
          outcome = RepairOutcome::kRepaired;
        else
          *error = check.ok() ? "the repaired file cannot be read to its end"
                              : check.error();
      }
    }
  }
  // Closing fd drops every fcntl lock this process holds on the file; no
  // handle of it is open here.
  ::close(fd);
  return outcome;
}
