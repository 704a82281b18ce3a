#include "brenvok-mail/output.h"

#include <poll.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

bool stdout_reader_gone() {
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0 ||
      !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
    return false;
  // The write end of a pipe without readers polls as an error.
  struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
  return poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

int finish_stdout() {
  if (fflush(stdout) == 0 && !ferror(stdout)) return 0;
  if (errno == EPIPE || stdout_reader_gone()) return kReaderGone;
  return EX_IOERR;
}
