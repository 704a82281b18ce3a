/*
 * Turns the command line into an Options value in one left-to-right pass, starting from the
 * defaults that Options declares. A flag overwrites its field and a file name is appended.
 */
#include "brenvok/options.h"

#include <string_view>

Options parse_options(int argc, const char *const *argv) {
  Options options;
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    if (arg == "-j") {
      options.mode = Mode::kLearnJunk;
    } else if (arg == "-c") {
      options.mode = Mode::kLearnClean;
    } else if (arg == "-J") {
      options.mode = Mode::kUnlearnJunk;
    } else if (arg == "-C") {
      options.mode = Mode::kUnlearnClean;
    } else if (arg == "-t") {
      options.mode = Mode::kClassify;
    } else if (arg == "-s") {
      options.mode = Mode::kStatusReport;
    } else if (arg == "-v") {
      options.verbose = true;
    } else if (arg == "-d") {
      options.debug = true;
    } else if (arg == "-h") {
      options.action = Action::kUsageSuccess;
      return options;
    } else if (arg == "-E") {
      // For "brenvok -E", i is 1 and argc is 2, so no argument is left to take as the name.
      if (i + 1 >= argc) {
        options.action = Action::kUsageFailure;
        return options;
      }
      options.engine = argv[++i];  // taken whatever it looks like
      options.engine_given = true;
    } else if (!arg.starts_with("-")) {
      // An empty argument lands here too, since it has no leading "-".
      options.files.emplace_back(arg);
    }
    // Any other argument starting with "-" (-jv, --help, -J2, "-") is ignored.
  }
  return options;
}
