// dump, load, compact, prune, check and repair: the care of the learned
// data as commands.
#include <glib.h>
#include <glib/gstdio.h>
#include <sysexits.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "brenvok-mail/commands.h"
#include "store/care.h"
#include "util/fd-io.h"
#include "util/termination.h"

namespace {

// Prints the result: its report on standard output, each error line on
// standard error after the command's name. Returns its exit status, or 74
// when standard output could not be written.
int finish(const Invocation &inv, const CareResult &r) {
  // Output to stdout is buffered, so a full disk or a closed pipe may show only at the flush; both
  // the flush and the stream's error flag are tested before the exit status is chosen.
  fputs(r.report.c_str(), stdout);
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "brenvok-mail %s: cannot write standard output\n",
            inv.command().name);
    return EX_IOERR;
  }
  // Cuts r.error at its newlines: "a\nb\n" gives the lines "a" and "b", and a last line without a
  // newline ends at the string's size. Then start moves past the size and the loop stops.
  size_t start = 0;
  while (start < r.error.size()) {
    size_t end = r.error.find('\n', start);
    if (end == std::string::npos) end = r.error.size();
    fprintf(stderr, "brenvok-mail %s: %.*s\n", inv.command().name,
            static_cast<int>(end - start), r.error.c_str() + start);
    start = end + 1;
  }
  // The message is left empty because exit_status_of() looks at the code alone, and the text has
  // been printed above.
  return exit_status_of({r.code, ""});
}

// Parses options that take no operands.
int parse_without_operands(Invocation &inv, const GOptionEntry *entries) {
  std::vector<std::string> operands;
  int status = inv.parse(entries, &operands);
  if (status != 0) return status;
  if (!operands.empty())
    return inv.usage_error("takes no operands: '" + operands[0] + "'");
  return 0;
}

StoreFiles files_of(const Invocation &inv) {
  return StoreFiles(inv.global().data_dir);
}

double timeout_of(const Invocation &inv) {
  return inv.lock_timeout(kCareLockTimeout);
}

// Writes text to path through a temporary file beside it, so that a failed
// dump never leaves half a file under the name asked for.
bool write_file_whole(const std::string &path, const std::string &text,
                      std::string *error) {
  // The temporary file is in the same directory as path, since rename() cannot cross file systems.
  // g_mkstemp() replaces the X's in place, so tmp holds the real name afterwards.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = g_mkstemp(tmp.data());
  if (fd < 0) {
    *error = path + ": " + g_strerror(errno);
    return false;
  }
  // Synced before the rename, so that the final name is not given to data that has yet to reach
  // the disk.
  bool ok = fd_write_all(fd, text) && fsync(fd) == 0;
  // close() and g_unlink() may overwrite errno, so the first failure's value is kept for the
  // message.
  int saved = errno;
  // The descriptor is closed even after a failed write, but a close error is reported only when
  // nothing failed before it.
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  // rename() replaces an existing file in one step; until then the old contents stay under path.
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

}  // namespace

int run_dump(Invocation &inv) {
  gchar *output = nullptr;
  const GOptionEntry entries[] = {
      {"output", 'o', 0, G_OPTION_ARG_FILENAME, &output,
       "Write the dump to FILE instead of standard output", "FILE"},
      kOptionEnd,
  };
  int status = parse_without_operands(inv, entries);
  // Copied and freed before the status is tested, so that no return below has to free it; g_free()
  // accepts the null left when --output is absent.
  std::string path = output != nullptr ? output : "";
  g_free(output);
  if (status != 0) return status;

  Dump dump;
  CareResult r = store_read(files_of(inv), timeout_of(inv), &dump);
  // Damaged data (kData) does not stop the dump: what was read is still written, and the command
  // then ends with EX_DATAERR through finish(). Other errors end it before anything is written.
  if (r.code != StoreError::kNone && r.code != StoreError::kData)
    return finish(inv, r);
  std::string text = format_dump(dump);
  std::string error;
  if (path.empty() || path == "-") {
    // Written straight to the descriptor, so the dump comes out ahead of the report that finish()
    // later prints through stdio.
    if (!fd_write_all(STDOUT_FILENO, text)) {
      r.error +=
          "cannot write standard output: " + std::string(g_strerror(errno)) +
          "\n";
      // A failed write replaces a kData left by the read, while the error lines of both are kept.
      r.code = StoreError::kIo;
    }
  } else if (!write_file_whole(path, text, &error)) {
    r.error += error + "\n";
    r.code = StoreError::kCannotCreate;
  }
  return finish(inv, r);
}

int run_load(Invocation &inv) {
  gboolean merge = FALSE, replace = FALSE;
  const GOptionEntry entries[] = {
      {"merge", 0, 0, G_OPTION_ARG_NONE, &merge,
       "Add the dump's counts to those of the store", nullptr},
      {"replace", 0, 0, G_OPTION_ARG_NONE, &replace,
       "Make the store exactly what the dump holds", nullptr},
      kOptionEnd,
  };
  std::vector<std::string> operands;
  int status = inv.parse(entries, &operands);
  if (status != 0) return status;
  // With neither option the mode below is kIntoEmpty.
  if (merge && replace)
    return inv.usage_error("give --merge or --replace, not both");
  if (operands.size() > 1) return inv.usage_error("takes one FILE at most");

  std::string name = operands.empty() ? "-" : operands[0];
  std::string text;
  if (name == "-") {
    if (!fd_read_all(STDIN_FILENO, &text)) {
      fprintf(stderr, "brenvok-mail load: standard input: %s\n",
              g_strerror(errno));
      return EX_IOERR;
    }
    // The name now serves only the parse message, which then reads like "standard input:3: ...".
    name = "standard input";
  } else {
    gchar *contents = nullptr;
    gsize length = 0;
    GError *error = nullptr;
    if (!g_file_get_contents(name.c_str(), &contents, &length, &error)) {
      fprintf(stderr, "brenvok-mail load: %s\n", error->message);
      // Asked before the error is freed: a file that does not exist gives EX_NOINPUT, any other
      // read failure EX_IOERR.
      bool missing = g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
      g_error_free(error);
      return missing ? EX_NOINPUT : EX_IOERR;
    }
    // Assigned by length, so that a NUL byte in the file does not cut the text short for the
    // parser.
    text.assign(contents, length);
    g_free(contents);
  }

  Dump dump;
  DumpError error;
  // The whole text is parsed before the store is touched, so a bad line near the end still leaves
  // the store as it was.
  if (!parse_dump(text, &dump, &error)) {
    fprintf(stderr, "brenvok-mail load: %s:%d: %s; nothing was changed\n",
            name.c_str(), error.line, error.message.c_str());
    return EX_DATAERR;
  }
  termination_signals_install();
  LoadMode mode = merge     ? LoadMode::kMerge
                  : replace ? LoadMode::kReplace
                            : LoadMode::kIntoEmpty;
  return finish(inv, store_load(files_of(inv), dump, mode, timeout_of(inv)));
}

int run_compact(Invocation &inv) {
  gint buckets = 0;
  const GOptionEntry entries[] = {
      {"buckets", 0, 0, G_OPTION_ARG_INT, &buckets,
       "Give each database N buckets (default: twice its records)", "N"},
      kOptionEnd,
  };
  int status = parse_without_operands(inv, entries);
  if (status != 0) return status;
  if (buckets < 0) return inv.usage_error("--buckets must not be negative");
  termination_signals_install();
  return finish(inv, store_compact(files_of(inv), buckets, timeout_of(inv)));
}

int run_prune(Invocation &inv) {
  // The defaults mean "not given". -1 is used for max_count because 0 is a limit that can be asked
  // for: --max-count=0 passes the test below.
  gint max_count = -1, min_length = 0, max_length = INT_MAX, buckets = 0;
  const GOptionEntry entries[] = {
      {"max-count", 0, 0, G_OPTION_ARG_INT, &max_count,
       "Delete tokens whose junk plus clean count is at most N (1: tokens "
       "seen once)",
       "N"},
      {"min-length", 0, 0, G_OPTION_ARG_INT, &min_length,
       "Delete tokens shorter than N bytes", "N"},
      {"max-length", 0, 0, G_OPTION_ARG_INT, &max_length,
       "Delete tokens longer than N bytes", "N"},
      {"buckets", 0, 0, G_OPTION_ARG_INT, &buckets,
       "Give each database N buckets afterwards (default: twice its records)",
       "N"},
      kOptionEnd,
  };
  int status = parse_without_operands(inv, entries);
  if (status != 0) return status;
  // --buckets alone is refused, since it selects no tokens to delete.
  if (max_count < 0 && min_length == 0 && max_length == INT_MAX)
    return inv.usage_error(
        "give --max-count=N, --min-length=N or --max-length=N");
  // A negative length differs from its default and so passes the test above; --min-length=-1 is
  // turned away here.
  if (min_length < 0 || max_length < 0 || buckets < 0)
    return inv.usage_error("lengths and buckets must not be negative");
  PruneOptions options;
  options.max_count = max_count;
  options.min_length = min_length;
  options.max_length = max_length;
  options.buckets = buckets;
  termination_signals_install();
  return finish(inv, store_prune(files_of(inv), options, timeout_of(inv)));
}

int run_check(Invocation &inv) {
  // No entries of its own: the parser then knows just the global options.
  int status = parse_without_operands(inv, nullptr);
  if (status != 0) return status;
  return finish(inv, store_check(files_of(inv), timeout_of(inv)));
}

int run_repair(Invocation &inv) {
  gboolean fix_status = FALSE;
  const GOptionEntry entries[] = {
      {"fix-status", 0, 0, G_OPTION_ARG_NONE, &fix_status,
       "Also drop records that are not counts and set the word totals in "
       "status.dat to the sums of the databases",
       nullptr},
      kOptionEnd,
  };
  int status = parse_without_operands(inv, entries);
  if (status != 0) return status;
  termination_signals_install();
  return finish(inv, store_repair(files_of(inv), fix_status, timeout_of(inv)));
}
