/*
 * Keeps one message's bytes in a file that other code can open by name. The first set() calls
 * create(), which tries an anonymous memory file and falls back to a named temporary one. Later
 * calls overwrite the same descriptor, so the path stays the same from message to message.
 */
#include "brenvok-mail/message-file.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "util/lib-dirs.h"
#include "util/temp-file.h"

namespace {

// Writes bytes at the start of the file.
bool write_all(int fd, std::string_view bytes) {
  const char *p = bytes.data();
  size_t left = bytes.size();
  off_t at = 0;
  // pwrite() may write less than asked, so pointer, count and offset move on together; the
  // descriptor's own position is not used.
  while (left > 0) {
    ssize_t n = pwrite(fd, p, left, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= n;
    at += n;
  }
  return true;
}

}  // namespace

MessageFile::~MessageFile() {
  if (fd_ >= 0) close(fd_);
  if (named_) unlink(path_.c_str());
}

bool MessageFile::create(std::string *error) {
  fd_ = memfd_create("brenvok-message", MFD_CLOEXEC);
  if (fd_ >= 0) {
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    // Opening it by that name needs /proc.
    if (access(path_.c_str(), R_OK) == 0) return true;
    close(fd_);
    fd_ = -1;
  }
  char *name = make_temp_name(get_temp_dir(), "message");
  if (name == nullptr) {
    *error = std::string("cannot create a temporary file in ") +
             get_temp_dir() + ": " + strerror(errno);
    return false;
  }
  path_ = name;
  g_free(name);
  // Set before open(), so that a failed open still leaves the destructor a name to unlink.
  named_ = true;
  fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) {
    *error = path_ + ": " + strerror(errno);
    return false;
  }
  return true;
}

bool MessageFile::set(std::string_view bytes, std::string *error) {
  if (fd_ < 0 && !create(error)) return false;
  // Overwritten in place, and cut only when the last message was longer.
  if (!write_all(fd_, bytes) ||
      (bytes.size() < size_ &&
       ftruncate(fd_, static_cast<off_t>(bytes.size())) != 0)) {
    *error = std::string("cannot hold the message: ") + strerror(errno);
    size_ = SIZE_MAX;  // not known: cut next time
    return false;
  }
  // After 100000 bytes and then 13, the file was cut to 13; a message that is no shorter needs no
  // cut.
  size_ = bytes.size();
  return true;
}
