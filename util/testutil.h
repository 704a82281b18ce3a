// Test helpers shared by the unit tests of every folder.
#ifndef BRENVOK_UTIL_TESTUTIL_H_
#define BRENVOK_UTIL_TESTUTIL_H_

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// Collects every GLib message logged while it lives instead of printing it.
class LogCapture {
 public:
  struct Entry {
    std::string domain;  // "" for no domain
    GLogLevelFlags level;
    std::string message;
  };

  LogCapture() { previous_ = g_log_set_default_handler(&LogCapture::handle, this); }
  ~LogCapture() { g_log_set_default_handler(previous_, nullptr); }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  const std::vector<Entry> &entries() const { return entries_; }
  // The messages alone, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Entry &e : entries_) out.push_back(e.message);
    return out;
  }

 private:
  static void handle(const char *domain, GLogLevelFlags level,
                     const char *message, gpointer self) {
    static_cast<LogCapture *>(self)->entries_.push_back(
        {domain != nullptr ? domain : "",
         static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK),
         message != nullptr ? message : ""});
  }

  GLogFunc previous_;
  std::vector<Entry> entries_;
};

// Sends what is written to a standard stream (stdout or stderr) into a
// temporary file while it lives; text() flushes and returns it so far.
class StreamCapture {
 public:
  explicit StreamCapture(FILE *stream) : stream_(stream) {
    fflush(stream_);
    fd_ = fileno(stream_);
    saved_ = dup(fd_);
    tmp_ = tmpfile();
    dup2(fileno(tmp_), fd_);
  }
  ~StreamCapture() {
    fflush(stream_);
    dup2(saved_, fd_);
    close(saved_);
    fclose(tmp_);
  }
  StreamCapture(const StreamCapture &) = delete;
  StreamCapture &operator=(const StreamCapture &) = delete;

  std::string text() {
    fflush(stream_);
    std::string out;
    rewind(tmp_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), tmp_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  FILE *stream_;
  int fd_;
  int saved_;
  FILE *tmp_;
};

#endif  // BRENVOK_UTIL_TESTUTIL_H_
