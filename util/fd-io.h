// Reading and writing whole buffers through file descriptors: the loops
// that retry after a signal and go on after a short transfer, in one place.
#ifndef BRENVOK_UTIL_FD_IO_H_
#define BRENVOK_UTIL_FD_IO_H_

#include <sys/types.h>

#include <cstddef>
#include <string>

// Reads fd from its offset to its end into *bytes (replacing what it held),
// reserving hint bytes first when the size is known. False with errno set on
// a read error; *bytes then holds what was read.
[[nodiscard]] bool fd_read_all(int fd, std::string *bytes, size_t hint = 0);

// The size of the regular file open as fd, as a hint for fd_read_all: 0 when
// fd is a pipe, a terminal or anything else that is no regular file, or when
// fstat fails.
[[nodiscard]] size_t fd_size_hint(int fd);

// Writes all size bytes of data to fd. False with errno set when a write
// fails (EIO for a write that took nothing). Only write(2) is called, so a
// signal handler may use it.
[[nodiscard]] bool fd_write_all(int fd, const void *data, size_t size);
[[nodiscard]] inline bool fd_write_all(int fd, const std::string &text) {
  return fd_write_all(fd, text.data(), text.size());
}

// Forces the entries of directory dir (a file made, renamed or removed in
// it) to disk. False with errno set on failure.
[[nodiscard]] bool fd_sync_directory(const std::string &dir);

// Copies the bytes of fd from offset 0 to its end into to_fd with pread, so
// that fd's own offset does not move. False with errno set on failure.
[[nodiscard]] bool fd_copy_contents(int fd, int to_fd);

#endif  // BRENVOK_UTIL_FD_IO_H_
