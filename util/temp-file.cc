#include "util/temp-file.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "util/lib-dirs.h"
#include "util/owned.h"

namespace {

constexpr char kTempPrefix[] = "marlwick";

// Creates dir/prefixXXXXXX exclusively with mode 0600 and returns its open
// descriptor, storing the name in *name (g_free it); -1 with errno set.
int create_unique(const char *dir, const char *prefix, char **name) {
  *name = nullptr;
  if (dir == nullptr || prefix == nullptr) {
    errno = EINVAL;
    return -1;
  }
  GCharPtr tmpl(g_strdup_printf("%s/%sXXXXXX", dir, prefix));
  int fd = g_mkstemp_full(tmpl.get(), O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) *name = tmpl.release();
  // On failure errno stays as g_mkstemp_full left it: free() keeps errno
  // (POSIX; glibc from 2.33).
  return fd;
}

// An unnamed file in dir: O_TMPFILE where the file system supports it, else
// a unique file created exclusively whose name is removed at once.
int open_anonymous(const char *dir) {
#ifdef O_TMPFILE
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // No such directory: the fallback cannot help either.
  if (errno == ENOENT || errno == ENOTDIR) return -1;
#endif
  char *made = nullptr;
  int unique = create_unique(dir, kTempPrefix, &made);
  GCharPtr name(made);
  if (unique >= 0) unlink(name.get());
  return unique;
}

}  // namespace

char *make_temp_name(const char *dir, const char *prefix) {
  char *name = nullptr;
  int fd = create_unique(dir, prefix, &name);
  if (fd < 0) return nullptr;
  close(fd);
  return name;
}

FILE *my_tmpfile(void) {
  int fd = open_anonymous(get_temp_dir());
  if (fd < 0) return nullptr;
  FILE *fp = fdopen(fd, "w+b");
  if (fp == nullptr) {
    perror("fdopen");
    close(fd);
    return nullptr;
  }
  return fp;
}
