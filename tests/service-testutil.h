// A brenvok-mail serve of a test's own, on a socket in its data home, and
// the corpus the service tests deliver.
#ifndef BRENVOK_TESTS_SERVICE_TESTUTIL_H_
#define BRENVOK_TESTS_SERVICE_TESTUTIL_H_

#include <string>
#include <vector>

#include "tests/e2e-util.h"

// The messages of tests/data/corpus, junk first.
std::vector<std::string> service_corpus();

// Learns the first 30 junk and 30 clean messages of the corpus with
// brenvok-mail learn; true when both runs succeeded.
bool learn_some_of_the_corpus(const DataHome &home);

// A stream socket connected to the Unix socket at path, or -1.
int unix_connect(const std::string &path);
// A stream socket bound to path and listening, or -1.
int unix_listen(const std::string &path);
// Whether a Unix socket at path takes a connection.
bool socket_answers(const std::string &path);

class Service {
 public:
  // Starts brenvok-mail -D DATA_DIR serve --socket=... --log=stderr ARGS
  // and waits until the socket takes a connection.
  Service(const DataHome &home, std::vector<std::string> args);
  ~Service() { stop(); }
  Service(const Service &) = delete;
  Service &operator=(const Service &) = delete;

  bool answers() const { return socket_answers(socket_); }
  // Ends the service (and its workers) and returns what it printed.
  RunOutput stop();
  // The service's workers: its children, as /proc shows them.
  std::vector<int> workers() const;
  // Stops the service and all its workers from answering (SIGSTOP) and
  // back; the workers are all started first, so that none escapes.
  void pause(bool paused, size_t workers_expected = 4);
  std::string address() const { return "unix:" + socket_; }
  const std::string &socket_path() const { return socket_; }
  int pid() const { return pid_; }

 private:
  const DataHome &home_;
  std::string socket_;
  int pid_ = -1;
  RunOutput output_;
};

#endif  // BRENVOK_TESTS_SERVICE_TESTUTIL_H_
