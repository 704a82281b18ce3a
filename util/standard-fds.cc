/*
 * Plugs closed standard descriptors, relying on open() to return the lowest free number: a result
 * above 2 proves all three are taken.
 */
#include "util/standard-fds.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

bool was_closed[3] = {false, false, false};

}  // namespace

void ensure_standard_fds(void) {
  for (;;) {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    if (fd > 2) {
      close(fd);
      return;
    }
    was_closed[fd] = true;
  }
}

bool standard_fd_was_closed(int fd) {
  return fd >= 0 && fd <= 2 && was_closed[fd];
}
