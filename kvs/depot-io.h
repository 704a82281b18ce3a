// Positioned file access for Depot. Depot moves the file offset with lseek
// before every read and write it makes, so each record it appends or
// searches costs two system calls. Where QDBM is linked from its static
// archive, the build renames Depot's calls to open, close, lseek, read and
// write to the functions below: they keep each descriptor's offset here and
// read and write with pread and pwrite at it, one system call each. Depot
// reads and writes exactly the same bytes at the same places; only the
// kernel's offset of its descriptors is no longer moved, and nothing else
// reads it. Depot is used from one thread, and so are these.
#ifndef BRENVOK_KVS_DEPOT_IO_H_
#define BRENVOK_KVS_DEPOT_IO_H_

#include <sys/types.h>

extern "C" {
// The same results and errno values as open(2), close(2), lseek(2),
// read(2) and write(2) on a regular file.
int brenvok_depot_open(const char *path, int flags, ...);
int brenvok_depot_close(int fd);
off_t brenvok_depot_lseek(int fd, off_t offset, int whence);
ssize_t brenvok_depot_read(int fd, void *buf, size_t count);
ssize_t brenvok_depot_write(int fd, const void *buf, size_t count);
}

// Whether the Depot linked into this program calls the functions above
// (the static archive, renamed by the build), and how many of its seeks
// they have answered without a system call.
bool depot_io_in_use(void);
long depot_io_seeks_saved(void);

#endif  // BRENVOK_KVS_DEPOT_IO_H_
