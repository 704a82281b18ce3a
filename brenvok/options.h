// The command line of brenvok: modes, flags and the engine name. Options are
// whole arguments only; every other argument starting with "-" is ignored and
// every remaining one names a message file.
#ifndef BRENVOK_BRENVOK_OPTIONS_H_
#define BRENVOK_BRENVOK_OPTIONS_H_

#include <string>
#include <vector>

enum class Mode {
  kClassify,
  kLearnJunk,
  kLearnClean,
  kUnlearnJunk,
  kUnlearnClean,
  kStatusReport,
};

// What the command line asks for before any work starts.
enum class Action {
  kRun,           // go on with the selected mode
  kUsageSuccess,  // -h: print the usage text, exit 0
  kUsageFailure,  // -E without a name: print the usage text, exit 1
};

struct Options {
  Action action = Action::kRun;
  Mode mode = Mode::kClassify;
  std::string engine = "qdbm";  // as typed after -E
  bool engine_given = false;    // -E was given (else store.conf may name one)
  bool verbose = false;
  bool debug = false;
  std::vector<std::string> files;  // message files in command-line order
};

// Reads argv[1..argc-1] from first to last. Stops at -h or at a trailing -E,
// with the options read so far in effect; the last mode option wins.
Options parse_options(int argc, const char *const *argv);

#endif  // BRENVOK_BRENVOK_OPTIONS_H_
