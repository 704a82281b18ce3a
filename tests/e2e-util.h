// Running the built brenvok program from end-to-end tests.
#ifndef BRENVOK_TESTS_E2E_UTIL_H_
#define BRENVOK_TESTS_E2E_UTIL_H_

#include <string>
#include <utility>
#include <vector>

#include "util/testutil.h"  // read_file

struct RunOutput {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it, or 0
};

// A fresh data home for one test: an empty XDG_DATA_HOME, removed with all
// it holds when the object goes.
class DataHome {
 public:
  DataHome();
  ~DataHome();
  DataHome(const DataHome &) = delete;
  DataHome &operator=(const DataHome &) = delete;

  const std::string &path() const { return path_; }
  // <path>/Brenvok, where the program keeps its data.
  std::string data_dir() const { return path_ + "/Brenvok"; }

  // Runs brenvok with args (no program name) in the current directory with
  // XDG_DATA_HOME set to path() and no standard input.
  RunOutput run(const std::vector<std::string> &args) const;
  // The same in directory cwd (empty: the current one), with the variables
  // of env set over XDG_DATA_HOME and the rest of the environment.
  RunOutput run_with(
      const std::vector<std::string> &args,
      const std::vector<std::pair<std::string, std::string>> &env,
      const std::string &cwd = "") const;

  // Starts brenvok like run() without waiting; its output goes to files
  // (see finish()). Returns the process id, or -1.
  int start(const std::vector<std::string> &args) const;
  // Waits for a process from start() and returns what it printed.
  RunOutput finish(int pid) const;

  // Runs brenvok-mail like run(), with input on its standard input; the
  // output goes through files, so any size works.
  RunOutput run_mail(const std::vector<std::string> &args,
                     const std::string &input = "") const;
  // Starts brenvok-mail like start(), standard input read from stdin_path.
  // Starts program (another helper of the tests, or another program of the
  // build) with args, as start_mail().
  int start_other(const char *program, const std::vector<std::string> &args,
                  const std::string &stdin_path = "/dev/null") const;
  int start_mail(const std::vector<std::string> &args,
                 const std::string &stdin_path = "/dev/null") const;

  // For a test of permissions: root may open any file, so when the tests
  // run as root the programs run from now on as an unprivileged user
  // (nobody), who is given the home and everything in it. Nothing changes
  // for any other user. False when it cannot be done (the test skips then).
  bool run_unprivileged();

 private:
  std::string path_;
  int uid_ = -1;  // the user the programs run as; -1: this process's
  int gid_ = -1;
};

// Path of a fixture under tests/data.
std::string fixture(const std::string &name);

#endif  // BRENVOK_TESTS_E2E_UTIL_H_
