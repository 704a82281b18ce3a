/*
 * Carries the commands on a whole store from their options to their exit status. A command parses
 * first, since the data directory and lock timeout it then asks for come from the parsed options;
 * it hands those to a store function and ends with the CareResult printed and turned into a
 * status. Text meant for a file is renamed into place only once written and synced.
 */
#include "brenvok-mail/care.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "brenvok-mail/commands.h"
#include "brenvok-mail/output.h"
#include "util/fd-io.h"

int care_finish(const Invocation &inv, const CareResult &r) {
  fputs(r.report.c_str(), stdout);
  // A non-zero status is returned at once, so the lines in r.error are then not printed.
  if (int written = finish_stdout()) {
    if (written == EX_IOERR)
      fprintf(stderr, "brenvok-mail %s: cannot write standard output\n",
              inv.command().name);
    return written;
  }
  size_t start = 0;
  while (start < r.error.size()) {
    size_t end = r.error.find('\n', start);
    if (end == std::string::npos) end = r.error.size();
    fprintf(stderr, "brenvok-mail %s: %.*s\n", inv.command().name,
            static_cast<int>(end - start), r.error.c_str() + start);
    start = end + 1;
  }
  return exit_status_of({r.code, ""});
}

int parse_without_operands(Invocation &inv, const GOptionEntry *entries) {
  std::vector<std::string> operands;
  int status = inv.parse(entries, &operands);
  if (status != 0) return status;
  if (!operands.empty())
    return inv.usage_error("takes no operands: '" + operands[0] + "'");
  return 0;
}

StoreFiles care_files(const Invocation &inv) {
  return StoreFiles(inv.global().data_dir);
}

double care_timeout(const Invocation &inv) {
  return inv.lock_timeout(kCareLockTimeout);
}

bool write_file_whole(const std::string &path, const std::string &text,
                      std::string *error) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = g_mkstemp(tmp.data());
  if (fd < 0) {
    *error = path + ": " + g_strerror(errno);
    return false;
  }
  bool ok = fd_write_all(fd, text) && fsync(fd) == 0;
  // Kept because close() and g_unlink() may change errno before the message is made.
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    g_unlink(tmp.c_str());
    *error = path + ": " + g_strerror(saved);
  }
  return ok;
}
