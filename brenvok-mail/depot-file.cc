/*
 * Wraps QDBM's Depot files: opening with a bounded wait for the lock, reading and writing records,
 * and repairing a broken file. open() returns a DepotFile that either holds the handle or carries
 * a failure and its text, so callers check it before using the record methods, which pass the
 * handle straight to QDBM. Counts are stored as four little-endian bytes, written by put_count()
 * and read back through depot_decode_count(). depot_repair() builds on the rest: it locks, probes
 * with open(), copies the file aside, repairs it and opens it again to judge the result.
 */
#include "brenvok-mail/depot-file.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/termination.h"

namespace {

// In microseconds: the pauses between tries run 1, 2, 4 ms and so on up to 64, then stay at 100.
constexpr useconds_t kFirstLockPause = 1000;
constexpr useconds_t kMaxLockPause = 100 * 1000;
// QDBM's own default bucket count for a new file.
constexpr int kDefaultBuckets = 8191;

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

}  // namespace

DepotFile DepotFile::open(const std::string &path, DepotMode mode,
                          double timeout, int bnum) {
  DepotFile file;
  // Only these modes need an existing file; the other two create it.
  if (mode == DepotMode::kRead || mode == DepotMode::kWrite) {
    // Depot would create nothing for a reader, but tell the cases apart.
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
      file.failure_ = DepotFailure::kMissing;
      file.error_ = "no such file";
      return file;
    }
  }
  // The monotonic clock keeps the wait right when the system time is changed. A negative timeout
  // counts as 0, which still allows one try.
  gint64 deadline =
      g_get_monotonic_time() +
      static_cast<gint64>(std::max(timeout, 0.0) * G_USEC_PER_SEC);
  useconds_t pause = kFirstLockPause;
  for (;;) {
    // DP_OLCKNB makes a held lock fail at once with DP_ELOCK instead of blocking inside QDBM, so
    // this loop can watch the deadline and the signals.
    DEPOT *depot = dpopen(path.c_str(), mode_flags(mode) | DP_OLCKNB, bnum);
    if (depot != nullptr) {
      file.depot_.reset(depot);
      return file;
    }
    int code = dpecode;
    if (code != DP_ELOCK) {
      file.failure_ =
          code == DP_EBROKEN ? DepotFailure::kBroken : DepotFailure::kOther;
      file.error_ = dperrmsg(code);
      return file;
    }
    if (termination_signal() != 0) {
      file.failure_ = DepotFailure::kSignal;
      file.error_ = "interrupted while waiting for the lock";
      return file;
    }
    gint64 now = g_get_monotonic_time();
    if (now >= deadline) {
      file.failure_ = DepotFailure::kBusy;
      file.error_ = dperrmsg(code);
      return file;
    }
    // now is below deadline here, so the difference is positive; the last sleep is cut to end at
    // the deadline, followed by one more try.
    useconds_t left = static_cast<useconds_t>(deadline - now);
    usleep(std::min(pause, left));
    pause = std::min(pause * 2, kMaxLockPause);
  }
}

bool DepotFile::walk(
    const std::function<bool(std::string_view, std::string_view)> &visit) {
  // The iterator belongs to the handle, so visit must not start another walk on the same file. The
  // views it gets are valid only during the call. Returning false from visit ends the walk early,
  // which still counts as success.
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

bool DepotFile::fetch_count(std::string_view key, int *count, int *size) {
  // One byte more than a count needs, so that a longer value is noticed: a 9-byte value gives n =
  // 5 and is refused, where a 4-byte buffer would pass its first half off as a count. A missing
  // key gives -1. *count is left alone on failure.
  char buf[5];
  int n = dpgetwb(depot_.get(), key.data(), static_cast<int>(key.size()), 0,
                  sizeof(buf), buf);
  if (size != nullptr) *size = n;
  if (n != 4) return false;
  *count = depot_decode_count(std::string_view(buf, 4));
  return true;
}

bool DepotFile::put_count(std::string_view key, int count) {
  // The fixed byte order keeps the file readable on any machine: 258 is stored as 02 01 00 00.
  guint32 u = GUINT32_TO_LE(static_cast<guint32>(count));
  char buf[4];
  memcpy(buf, &u, sizeof(buf));
  return put(key, std::string_view(buf, sizeof(buf)));
}

bool DepotFile::put(std::string_view key, std::string_view value) {
  return dpput(depot_.get(), key.data(), static_cast<int>(key.size()),
               value.data(), static_cast<int>(value.size()), DP_DOVER) != 0;
}

// Also false when the key has no record.
bool DepotFile::remove(std::string_view key) {
  return dpout(depot_.get(), key.data(), static_cast<int>(key.size())) != 0;
}

bool DepotFile::sync() { return dpsync(depot_.get()) != 0; }

bool DepotFile::optimize(int bnum) {
  if (bnum <= 0) bnum = depot_suggested_buckets(records());
  return dpoptimize(depot_.get(), bnum) != 0;
}

bool DepotFile::close() {
  if (depot_ == nullptr) return true;
  // release() gives up the handle before the result is known, so a failed close is not tried again
  // by the destructor.
  bool ok = dpclose(depot_.release()) != 0;
  if (!ok) error_ = dperrmsg(dpecode);
  return ok;
}

int depot_suggested_buckets(int records) {
  // QDBM advises half to four times the records; twice keeps chains short
  // while the file grows without being rebuilt again soon.
  long want = std::max(2L * std::max(records, 0), long{kDefaultBuckets});
  // 1000 records want 2000 buckets and get the floor of 8191; 10000 want 20000. The cap keeps the
  // value within int for dpprimenum(), which picks a prime near it.
  want = std::min(want, long{G_MAXINT / 2});
  return dpprimenum(static_cast<int>(want));
}

namespace {

// True when the file starts with Depot's magic (either byte order): only
// such a file may be repaired; anything else is not ours to rewrite.
bool looks_like_depot(int fd) {
  static const char kLittle[] = "[depot]\n\f";
  static const char kBig[] = "[DEPOT]\n\f";
  constexpr size_t kMagicSize = sizeof(kLittle) - 1;
  char head[kMagicSize];
  // A file shorter than the magic gives a smaller n, and the bytes of head are then not compared.
  ssize_t n = pread(fd, head, kMagicSize, 0);
  return n == static_cast<ssize_t>(kMagicSize) &&
         (memcmp(head, kLittle, kMagicSize) == 0 ||
          memcmp(head, kBig, kMagicSize) == 0);
}

}  // namespace

// Reads with pread() at its own offset, so the position of fd neither matters nor changes. An
// existing file at the target is overwritten.
bool depot_copy_file(int fd, const std::string &to, std::string *error) {
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    *error = to + ": " + g_strerror(errno);
    return false;
  }
  char buf[1 << 16];
  off_t at = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof(buf), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // write() may take only part of the buffer; the rest is sent in further rounds.
    for (ssize_t done = 0; done < n && ok;) {
      ssize_t w = write(out, buf + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        ok = false;
      else
        done += w;
    }
    if (!ok) break;
    at += n;
  }
  // The copy must be on disk before the caller lets the original be rewritten.
  if (ok && fsync(out) != 0) ok = false;
  if (!ok) *error = to + ": " + g_strerror(errno);
  if (::close(out) != 0 && ok) {
    ok = false;
    *error = to + ": " + g_strerror(errno);
  }
  // An incomplete copy must not be left to pass for a backup.
  if (!ok) unlink(to.c_str());
  return ok;
}

namespace {

// Tries x.broken, x.broken.1, x.broken.2 and so on, so earlier backups are kept.
std::string free_backup_name(const std::string &path) {
  std::string name = path + ".broken";
  for (int i = 1; access(name.c_str(), F_OK) == 0; i++)
    name = path + ".broken." + std::to_string(i);
  return name;
}

// Takes the BSD lock on fd, trying until the deadline.
bool lock_waiting(int fd, double timeout) {
  gint64 deadline =
      g_get_monotonic_time() +
      static_cast<gint64>(std::max(timeout, 0.0) * G_USEC_PER_SEC);
  useconds_t pause = kFirstLockPause;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (termination_signal() != 0 || g_get_monotonic_time() >= deadline)
      return false;
    usleep(pause);
    pause = std::min(pause * 2, kMaxLockPause);
  }
  return true;
}

}  // namespace

RepairOutcome depot_repair(const std::string &path, double timeout,
                           std::string *backup, std::string *error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = g_strerror(errno);
    return RepairOutcome::kFailed;
  }
  RepairOutcome outcome = RepairOutcome::kFailed;
  // Held until fd is closed at the end, so a second run waits and then finds the file already
  // repaired.
  if (!lock_waiting(fd, timeout)) {
    *error = "another run is repairing it";
  } else {
    DepotFile probe = DepotFile::open(path, DepotMode::kRead, timeout);
    if (probe.ok()) {
      outcome = RepairOutcome::kNotBroken;
    } else if (probe.failure() != DepotFailure::kBroken) {
      *error = probe.error();
    } else if (!looks_like_depot(fd)) {
      *error = "not a Depot database file";
    } else {
      std::string name = free_backup_name(path);
      // Without a complete copy the original is not touched. *backup is set even if the repair
      // then fails, since the copy exists.
      if (depot_copy_file(fd, name, error)) {
        if (backup != nullptr) *backup = name;
        bool repaired = dprepair(path.c_str()) != 0;
        // Taken now because the open() below may overwrite dpecode.
        std::string complaint = repaired ? "" : dperrmsg(dpecode);
        // dprepair reports a failure when it had to drop a cut-off last
        // record, yet leaves a file that opens: that is what counts.
        DepotFile check = DepotFile::open(path, DepotMode::kRead, timeout);
        if (check.ok()) {
          outcome = RepairOutcome::kRepaired;
        } else {
          *error = complaint.empty() ? check.error() : complaint;
        }
      }
    }
  }
  ::close(fd);
  return outcome;
}

// value must hold at least four bytes; memcpy() copes with any alignment.
int depot_decode_count(std::string_view value) {
  guint32 u;
  memcpy(&u, value.data(), sizeof(u));
  return static_cast<int>(GUINT32_FROM_LE(u));
}
