// load: a dump read back into the store, into an empty one, merged or
// replacing it.
#include <glib.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "brenvok-mail/care.h"
#include "brenvok-mail/commands.h"
#include "store/care.h"
#include "util/fd-io.h"
#include "util/termination.h"

// Reads the whole dump into memory and parses all of it before the store is touched, so a dump
// with an error in its last line changes nothing.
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
  if (merge && replace)
    return inv.usage_error("give --merge or --replace, not both");
  if (operands.size() > 1) return inv.usage_error("takes one FILE at most");

  // No operand and "-" both mean standard input; name is reworded after the read because parse
  // errors are printed with it.
  std::string name = operands.empty() ? "-" : operands[0];
  std::string text;
  if (name == "-") {
    if (!fd_read_all(STDIN_FILENO, &text)) {
      fprintf(stderr, "brenvok-mail load: standard input: %s\n",
              g_strerror(errno));
      return EX_IOERR;
    }
    name = "standard input";
  } else {
    gchar *contents = nullptr;
    gsize length = 0;
    GError *error = nullptr;
    if (!g_file_get_contents(name.c_str(), &contents, &length, &error)) {
      fprintf(stderr, "brenvok-mail load: %s\n", error->message);
      // Worked out before error is freed. A file that does not exist gives EX_NOINPUT, any other
      // failure to read it EX_IOERR.
      bool missing = g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
      g_error_free(error);
      return missing ? EX_NOINPUT : EX_IOERR;
    }
    // The length is passed on, so a zero byte in the file does not cut the text short before the
    // parser sees it.
    text.assign(contents, length);
    g_free(contents);
  }

  Dump dump;
  DumpError error;
  if (!parse_dump(text, &dump, &error)) {
    fprintf(stderr, "brenvok-mail load: %s:%d: %s; nothing was changed\n",
            name.c_str(), error.line, error.message.c_str());
    return EX_DATAERR;
  }
  termination_signals_install();
  // With neither option the dump is meant for an empty store; adding to counts or replacing them
  // has to be asked for.
  LoadMode mode = merge     ? LoadMode::kMerge
                  : replace ? LoadMode::kReplace
                            : LoadMode::kIntoEmpty;
  return care_finish(
      inv, store_load(care_files(inv), dump, mode, care_timeout(inv)));
}
