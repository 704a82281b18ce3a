/*
 * Reads and writes the learn counters as "key=integer" lines. Reading starts from zeros and fills
 * in the keys it recognises; writing goes to a temporary file that replaces the old one only when
 * complete.
 */
#include "mailtool/status-file.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// brenvok reads status.dat through a buffer of this size; a longer line
// arrives in pieces, each taken as a line of its own.
constexpr int kLineBufferSize = 1024;

// "<key>=<integer>" at the start of line, read as scanf's %d would.
bool match_counter(const char *line, const char *key, int *value) {
  // The "=" must follow the key directly, while blanks before the number and text after it are
  // accepted: "version= 12x" gives 12.
  size_t key_len = strlen(key);
  if (strncmp(line, key, key_len) != 0 || line[key_len] != '=') return false;
  const char *p = line + key_len + 1;
  while (g_ascii_isspace(*p)) p++;
  const char *digits = (*p == '+' || *p == '-') ? p + 1 : p;
  if (!g_ascii_isdigit(*digits)) return false;
  // Values out of range are held at the limits of int: 3000000000 becomes 2147483647.
  gint64 v = g_ascii_strtoll(p, nullptr, 10);
  *value = static_cast<int>(CLAMP(v, INT_MIN, INT_MAX));
  return true;
}

std::string system_error(const std::string &path, const char *call) {
  return path + ": " + call + ": " + g_strerror(errno);
}

}  // namespace

bool read_status_file(const std::string &path, LearnCounters *counters,
                      std::string *error) {
  *counters = LearnCounters{};
  FILE *fp = fopen(path.c_str(), "rb");
  if (fp == nullptr) {
    // No file yet means nothing learned: success, with all counters zero.
    if (errno == ENOENT) return true;
    *error = system_error(path, "fopen");
    return false;
  }
  char line[kLineBufferSize];
  while (fgets(line, sizeof(line), fp) != nullptr) {
    int ignored;
    if (match_counter(line, "version", &ignored)) continue;
    if (match_counter(line, "junk_words_sum", &counters->junk_words)) continue;
    if (match_counter(line, "junk_learn_count", &counters->junk_learned))
      continue;
    if (match_counter(line, "clean_words_sum", &counters->clean_words))
      continue;
    match_counter(line, "clean_learn_count", &counters->clean_learned);
  }
  bool ok = !ferror(fp);
  if (!ok) *error = system_error(path, "read");
  fclose(fp);
  return ok;
}

std::string format_status(const LearnCounters &c) {
  char *text = g_strdup_printf(
      "version=1\njunk_words_sum=%d\njunk_learn_count=%d\n"
      "clean_words_sum=%d\nclean_learn_count=%d\n",
      c.junk_words, c.junk_learned, c.clean_words, c.clean_learned);
  std::string out(text);
  g_free(text);
  return out;
}

bool write_status_file(const std::string &path, const LearnCounters &counters,
                       std::string *error) {
  // Being in the same directory, the file can be renamed over the old one in one step, so a reader
  // sees either the old or the new contents.
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = system_error(tmp, "open");
    return false;
  }
  std::string text = format_status(counters);
  bool ok = true;
  const char *call = "write";
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so one is supplied for the message.
      if (n == 0) errno = EIO;
      ok = false;
      break;
    }
    done += n;
  }
  // The data must reach the disk before the rename, or a crash could leave the new name with
  // incomplete contents.
  if (ok && fsync(fd) != 0) {
    ok = false;
    call = "fsync";
  }
  if (ok) *error = "";
  // Built before close() and unlink(), which may change errno.
  if (!ok) *error = system_error(tmp, call);
  // close() stands first in the condition so that it also runs after a failure.
  if (close(fd) != 0 && ok) {
    ok = false;
    *error = system_error(tmp, "close");
  }
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    *error = system_error(path, "rename");
  }
  if (!ok) unlink(tmp.c_str());
  return ok;
}
