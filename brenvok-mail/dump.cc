// dump: both databases and the counters as text, to standard output or a
// file.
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
#include "brenvok-mail/output.h"
#include "store/care.h"
#include "util/fd-io.h"
#include "util/termination.h"

int run_dump(Invocation &inv) {
  gchar *output = nullptr;
  const GOptionEntry entries[] = {
      {"output", 'o', 0, G_OPTION_ARG_FILENAME, &output,
       "Write the dump to FILE instead of standard output", "FILE"},
      kOptionEnd,
  };
  int status = parse_without_operands(inv, entries);
  std::string path = output != nullptr ? output : "";
  // The name is already copied into path, and it is freed before the status check so that a failed
  // parse releases it too.
  g_free(output);
  if (status != 0) return status;

  Dump dump;
  CareResult r = store_read(care_files(inv), care_timeout(inv), &dump);
  // kData alone does not end the run: the dump is still written, and r keeps its code and text for
  // care_finish at the end.
  if (r.code != StoreError::kNone && r.code != StoreError::kData)
    return care_finish(inv, r);
  std::string text = format_dump(dump);
  std::string error;
  bool reader_gone = false;
  if (path.empty() || path == "-") {
    if (!fd_write_all(STDOUT_FILENO, text)) {
      if (errno == EPIPE || stdout_reader_gone()) {
        reader_gone = true;
      } else {
        // Appended, so that text left from a kData read is reported along with this failure; the
        // code, though, is replaced by kIo.
        r.error +=
            "cannot write standard output: " + std::string(g_strerror(errno)) +
            "\n";
        r.code = StoreError::kIo;
      }
    }
  } else if (!write_file_whole(path, text, &error)) {
    r.error += error + "\n";
    r.code = StoreError::kCannotCreate;
  }
  int finished = care_finish(inv, r);
  // A reader that left early, as in a pipe to head, gives kReaderGone only when care_finish
  // returned 0.
  return reader_gone && finished == 0 ? kReaderGone : finished;
}
