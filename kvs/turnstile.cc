/*
 * Takes the lock on a descriptor opened anew for each call, so closing that descriptor is what
 * releases it; just a writer's outlives enter(), kept in fd_ until leave().
 */
#include "kvs/turnstile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "kvs/depot-file.h"

Turnstile::Result Turnstile::enter(const char *dir, bool writer,
                                   long long deadline) {
  leave();
  int fd = open(dir != nullptr ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return kPassed;
  bool signalled = false;
  if (!depot_flock_until(fd, writer ? LOCK_EX : LOCK_SH, deadline,
                         &signalled)) {
    close(fd);
    return signalled ? kInterrupted : kBusy;
  }
  if (writer) {
    fd_ = fd;
  } else {
    close(fd);  // lets the shared lock go
  }
  return kPassed;
}

bool Turnstile::writer_waiting(const char *dir) {
  int fd = open(dir != nullptr ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // The non-blocking shared try fails with EWOULDBLOCK while someone holds the lock exclusively;
  // readers passing at that moment share it and do not count.
  bool waiting = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);  // lets a shared lock taken go
  return waiting;
}

void Turnstile::leave() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
}
