// Helpers of the end-to-end tests of brenvok-mail: trained databases, the
// verdict brenvok gives the same bytes as a file, and processes whose
// standard streams the test holds.
#ifndef BRENVOK_TESTS_MAIL_E2E_UTIL_H_
#define BRENVOK_TESTS_MAIL_E2E_UTIL_H_

#include <string>
#include <vector>

#include "tests/e2e-util.h"

// The .eml files of dir, sorted by name.
std::vector<std::string> eml_files_in(const std::string &dir);

// The message files of the repository: tests/data/mail and samples/.
std::vector<std::string> fixture_messages();

// Learns samples/junk-*.eml as junk and the clean samples and
// tests/data/mail as clean with brenvok itself; true when it worked.
bool train_with_brenvok(const DataHome &home);

// What brenvok says of bytes written to a message file of its own:
// "junk", "clean", "uncertain" or "error", and its probability as printed.
struct BrenvokVerdict {
  std::string verdict;
  std::string prob;
};
BrenvokVerdict brenvok_verdict(const DataHome &home, const std::string &bytes);

// Writes bytes to a new file in the data home and returns its path.
std::string write_message(const DataHome &home, const std::string &name,
                          const std::string &bytes);

// A learner that holds the databases' write lock while it lives: brenvok-mail
// learn reading standard input from a pipe that stays open.
class LockHolder {
 public:
  explicit LockHolder(const DataHome &home);
  ~LockHolder();
  LockHolder(const LockHolder &) = delete;
  LockHolder &operator=(const LockHolder &) = delete;
  // True once the learner has the lock.
  bool holding() const { return pid_ > 0; }

 private:
  const DataHome &home_;
  int pid_ = -1;
};

// True when both databases of dir open as Depot readers without being
// repaired (a broken file refuses to open).
bool databases_open_cleanly(const std::string &dir);

#endif  // BRENVOK_TESTS_MAIL_E2E_UTIL_H_
