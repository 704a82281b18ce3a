// Test helpers shared by the unit tests of every folder.
#ifndef BRENVOK_UTIL_TESTUTIL_H_
#define BRENVOK_UTIL_TESTUTIL_H_

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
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

  LogCapture() {
    previous_ = g_log_set_default_handler(&LogCapture::handle, this);
  }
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

// A new empty directory below the test temp directory, removed with all it
// holds when the object goes.
class ScopedTempDir {
 public:
  ScopedTempDir() {
    std::string tmpl = testing::TempDir() + "/brenvok-test-XXXXXX";
    char *made = g_mkdtemp(tmpl.data());
    path_ = made != nullptr ? made : "";
  }
  ~ScopedTempDir() {
    if (!path_.empty()) remove_tree(path_);
  }
  ScopedTempDir(const ScopedTempDir &) = delete;
  ScopedTempDir &operator=(const ScopedTempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

  static void remove_tree(const std::string &path) {
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR) &&
        !g_file_test(path.c_str(), G_FILE_TEST_IS_SYMLINK)) {
      g_chmod(path.c_str(), 0700);
      if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
        while (const char *name = g_dir_read_name(dir))
          remove_tree(path + "/" + name);
        g_dir_close(dir);
      }
      g_rmdir(path.c_str());
    } else {
      g_unlink(path.c_str());
    }
  }

 private:
  std::string path_;
};

// Sets an environment variable while it lives and puts back what was there
// (or its absence) when it goes.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Switches the process's locale while it lives and puts the previous one
// back when it goes. reset runs after every switch, so the caches that keep
// locale facts (conv_reset, conv_locale_reset) take the new locale.
class ScopedLocale {
 public:
  explicit ScopedLocale(void (*reset)(void)) : reset_(reset) {
    const char *old = setlocale(LC_ALL, nullptr);
    saved_ = old != nullptr ? old : "C";
  }
  ~ScopedLocale() {
    setlocale(LC_ALL, saved_.c_str());
    reset_();
  }
  ScopedLocale(const ScopedLocale &) = delete;
  ScopedLocale &operator=(const ScopedLocale &) = delete;

  // False when the system has no such locale (scripts/setup.sh makes the
  // ones the tests use).
  bool use(const char *name) {
    if (setlocale(LC_ALL, name) == nullptr) return false;
    reset_();
    return true;
  }

 private:
  void (*reset_)(void);
  std::string saved_;
};

// The whole content of a file, or "" when it cannot be read.
inline std::string read_file(const std::string &path) {
  char *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr))
    return "";
  std::string text(contents, length);
  g_free(contents);
  return text;
}

// Writes text as the whole content of path; fails the test when it cannot.
inline void write_file(const std::string &path, const std::string &text) {
  ASSERT_TRUE(g_file_set_contents(path.c_str(), text.data(),
                                  static_cast<gssize>(text.size()), nullptr))
      << path;
}

#endif  // BRENVOK_UTIL_TESTUTIL_H_
