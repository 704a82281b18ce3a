/*
 * Relies on open() giving the lowest free descriptor: it opens until one above 2 comes back, then
 * closes that.
 */
#include "util/standard-fds.h"

#include <fcntl.h>
#include <unistd.h>

void ensure_standard_fds(void) {
  for (;;) {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    if (fd > 2) {
      close(fd);
      return;
    }
  }
}
