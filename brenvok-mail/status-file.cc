/*
 * Reads the learn counters into a LearnCounters and writes them back as text. Reading leaves the
 * parsing to the filter library and copies its fields over. Writing builds the text with
 * format_status(), puts it in a temporary file beside the target and renames that over the target
 * as the last step, so a failure before then leaves the target untouched.
 */
#include "brenvok-mail/status-file.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "filter/bayes-db.h"
#include "util/owned.h"

namespace {

// Reads errno, so it has to run before another call can change it.
std::string system_error(const std::string &path, const char *call) {
  return path + ": " + call + ": " + g_strerror(errno);
}

}  // namespace

bool read_status_file(const std::string &path, LearnCounters *counters,
                      std::string *error) {
  *counters = LearnCounters{};
  FilePtr fp{fopen(path.c_str(), "rb")};
  if (fp == nullptr) {
    // No file yet means nothing learned: the zeros set above are the answer.
    if (errno == ENOENT) return true;
    *error = system_error(path, "fopen");
    return false;
  }
  XFilterBayesLearnStatus status = {};
  bool ok = xfilter_bayes_read_status(fp.get(), &status);
  counters->junk_words = status.junk_words;
  counters->junk_learned = status.junk_learned_num;
  counters->clean_words = status.nojunk_words;
  counters->clean_learned = status.nojunk_learned_num;
  if (!ok) *error = system_error(path, "read");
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
  std::string tmp = path + ".tmp";
  // O_TRUNC drops what an earlier run may have left under this name, and O_NOFOLLOW makes the open
  // fail if the name is a symbolic link.
  int fd = open(tmp.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = system_error(tmp, "open");
    return false;
  }
  std::string text = format_status(counters);
  bool ok = true;
  const char *call = "write";
  // write() may take only part of the text, so each turn goes on from done; a call interrupted by
  // a signal is simply repeated.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so one is supplied for the message.
      if (n == 0) errno = EIO;
      ok = false;
      break;
    }
    done += n;
  }
  if (ok && fsync(fd) != 0) {
    ok = false;
    call = "fsync";
  }
  if (ok) *error = "";
  // Composed before close(), which could replace the errno of the failed write or fsync.
  if (!ok) *error = system_error(tmp, call);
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
