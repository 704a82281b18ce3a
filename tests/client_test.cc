// brenvok-client through the built programs: with the service up it
// writes what brenvok-mail filter writes, scored with the program's own
// defaults whatever the service's are; in every other case it hands over
// to brenvok-mail filter, whose bytes, status and log lines are then the
// client's.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e-util.h"
#include "tests/mail-e2e-util.h"
#include "tests/service-testutil.h"

namespace {

std::vector<std::string> corpus() { return service_corpus(); }

// The service of the client tests has two workers, which pause() waits for.
class ClientService : public Service {
 public:
  ClientService(const DataHome &home, std::vector<std::string> args)
      : Service(home, with_workers(std::move(args))) {}
  void pause(bool paused) { Service::pause(paused, 2); }

 private:
  static std::vector<std::string> with_workers(std::vector<std::string> args) {
    args.insert(args.begin(), "--workers=2");
    return args;
  }
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client hands over to the brenvok-mail of the build.
    setenv("BRENVOK_MAIL_PROGRAM", BRENVOK_MAIL_PROGRAM, 1);
    ASSERT_TRUE(learn_some_of_the_corpus(home_));
  }
  void TearDown() override { unsetenv("BRENVOK_MAIL_PROGRAM"); }

  // brenvok-client with args, standard input read from stdin_path.
  RunOutput client(const std::vector<std::string> &args,
                   const std::string &stdin_path) const {
    return home_.finish(
        home_.start_other(BRENVOK_CLIENT_PROGRAM, args, stdin_path));
  }
  // brenvok-mail filter with args, the same way.
  RunOutput local(std::vector<std::string> args,
                  const std::string &stdin_path) const {
    args.insert(args.begin(), "filter");
    return home_.finish(home_.start_mail(args, stdin_path));
  }
  // A program of the build run with its standard output closed.
  RunOutput without_stdout(const char *program, std::vector<std::string> args,
                           const std::string &stdin_path) const {
    args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" >&-", program});
    return home_.finish(home_.start_other("/bin/sh", args, stdin_path));
  }
  std::string message_file(const std::string &bytes) const {
    return write_message(home_, "message-" + std::to_string(files_++), bytes);
  }

  DataHome home_;
  mutable int files_ = 0;
};

TEST_F(ClientTest, WritesWhatTheLocalFilterWritesOnTheCorpus) {
  // The service's own method is not the program's default: the client
  // asks for the built-in defaults, under the options it was given.
  ClientService service(home_, {"--method=designed"});
  ASSERT_TRUE(service.answers());
  const std::vector<std::vector<std::string>> option_sets = {
      {},
      {"--method=fisher", "--robs", "0.1"},
      {"--method=designed", "--max-size=2K"},
  };
  int differ = 0;
  for (const std::string &m : corpus()) {
    std::string file = message_file(read_file(m));
    std::string first_out;
    for (const auto &options : option_sets) {
      SCOPED_TRACE(m + " " + (options.empty() ? "" : options[0]));
      RunOutput expected = local(options, file);
      std::vector<std::string> args = options;
      args.push_back("--server=" + service.address());
      args.push_back("--log=stderr");
      RunOutput r = client(args, file);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.status, expected.status);
      EXPECT_EQ(r.out, expected.out);
      EXPECT_EQ(r.err, "");  // the service answered
      if (options.empty())
        first_out = expected.out;
      else if (options[0] == "--method=designed")
        differ += expected.out != first_out;
    }
  }
  EXPECT_GT(differ, 0);  // else the test could not tell the methods apart
  // The service scored with the program's default, not its own, and
  // refused nothing.
  RunOutput log = service.stop();
  EXPECT_EQ(log.status, 0);
  EXPECT_NE(log.err.find(" method=fisher"), std::string::npos) << log.err;
  EXPECT_EQ(log.err.find("refused"), std::string::npos) << log.err;
}

// Without an answer the client is brenvok-mail filter --server: its
// output and status, and the whole program's log line on why it filtered
// the message itself.
TEST_F(ClientTest, WithoutAnAnswerTheWholeProgramFilters) {
  std::string file = message_file(read_file(corpus()[3]));
  RunOutput expected = local({}, file);
  ASSERT_EQ(expected.status, 0);
  ASSERT_NE(expected.out, read_file(file));  // tagged

  // No service at all.
  std::string gone = "--server=unix:" + home_.path() + "/none.sock";
  RunOutput r = client({gone, "--log=stderr"}, file);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected.out);
  EXPECT_EQ(r.err,
            "brenvok-mail: cannot connect to unix:" + home_.path() +
                "/none.sock: No such file or directory; filtering here\n");

  // A service that reads part of the request and dies.
  std::string path = home_.path() + "/dying.sock";
  int listener = unix_listen(path);
  ASSERT_GE(listener, 0);
  std::thread dying([listener] {
    // The client's request, then the whole program's.
    for (int i = 0; i < 2; i++) {
      struct pollfd p = {listener, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) return;
      int fd = accept(listener, nullptr, nullptr);
      char buf[100];
      (void)!read(fd, buf, sizeof(buf));
      close(fd);
    }
  });
  r = client({"--log=stderr", "--server=unix:" + path}, file);
  dying.join();
  close(listener);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected.out);
  EXPECT_NE(r.err.find("; filtering here"), std::string::npos) << r.err;

  // A service that stalls past the deadline.
  ClientService service(home_, {});
  ASSERT_TRUE(service.answers());
  service.pause(true);
  gint64 started = g_get_monotonic_time();
  r = client({"--timeout=2", "--log=stderr", "--server=" + service.address()},
             file);
  gint64 took = g_get_monotonic_time() - started;
  service.pause(false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected.out);
  EXPECT_NE(r.err.find("no answer in time; filtering here"), std::string::npos)
      << r.err;
  EXPECT_LT(took, 2 * G_USEC_PER_SEC);  // within the deadline given

  // A refusal: a message over the service's size limit.
  service.stop();
  ClientService small(home_, {"--max-size=1k"});
  ASSERT_TRUE(small.answers());
  r = client({"--log=stderr", "--server=" + small.address()}, file);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected.out);
  EXPECT_NE(r.err.find("answered 64 (the message is over the service's size "
                       "limit); filtering here"),
            std::string::npos)
      << r.err;
}

// A command line, a settings file or standard streams the client does not
// handle itself: the bytes, status and log lines of brenvok-mail filter
// with the same command line and the service named, with the service there
// and gone.
TEST_F(ClientTest, WhatItDoesNotHandleIsTheWholeProgramsWork) {
  ClientService service(home_, {});
  ASSERT_TRUE(service.answers());
  std::string gone = "unix:" + home_.path() + "/none.sock";
  std::string message = read_file(corpus()[5]);
  std::string file = message_file(message);
  std::string directory = home_.path();
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string stdin_path;
    bool closed_stdout;
    int status;
  };
  const std::vector<Case> cases = {
      {"an option it does not know", {"-v", "--log=stderr"}, file, false, 0},
      {"an operand", {"--log=stderr", "-"}, file, false, 0},
      {"a value the program refuses", {"--timeout=0"}, file, false, 64},
      {"a value the program refuses", {"--max-size=3X"}, file, false, 64},
      {"a value the program refuses",
       {"--server=unix:relative.sock"},
       file,
       false,
       64},
      {"standard input a directory", {"--log=stderr"}, directory, false, 75},
      {"standard input a directory",
       {"--log=stderr", "--on-error=fail"},
       directory,
       false,
       70},
      {"standard output closed", {"--log=stderr"}, file, true, 74},
  };
  for (const Case &c : cases) {
    for (const std::string &address : {service.address(), gone}) {
      SCOPED_TRACE(std::string(c.what) + " " + c.args[0] + " " + address);
      std::vector<std::string> args = c.args;
      args.insert(args.begin(), "--server=" + address);
      std::vector<std::string> filter_args = args;
      filter_args.insert(filter_args.begin(), "filter");
      RunOutput expected =
          c.closed_stdout
              ? without_stdout(BRENVOK_MAIL_PROGRAM, filter_args, c.stdin_path)
              : local(args, c.stdin_path);
      RunOutput r = c.closed_stdout ? without_stdout(BRENVOK_CLIENT_PROGRAM,
                                                     args, c.stdin_path)
                                    : client(args, c.stdin_path);
      EXPECT_EQ(expected.status, c.status) << expected.err;
      EXPECT_EQ(r.status, expected.status);
      EXPECT_EQ(r.out, expected.out);
      // -v: the whole program says where the verdict came from, or how
      // long filtering it here took.
      if (c.args[0] != "-v" || address != gone) {
        EXPECT_EQ(r.err, expected.err);
      }
      if (c.args[0] == "-v" && address != gone) {
        EXPECT_NE(r.err.find(" from " + address), std::string::npos) << r.err;
      }
    }
  }
}

TEST_F(ClientTest, ASettingsFileIsTheWholeProgramsToRead) {
  ClientService service(home_, {});
  ASSERT_TRUE(service.answers());
  std::string file = message_file(read_file(corpus()[0]));
  RunOutput fisher = local({}, file);
  std::string config = home_.path() + "/config/brenvok";
  const struct {
    std::string path;
    std::string text;
  } settings[] = {
      {home_.path() + "/system-settings.conf", "[filter]\nmax-size = 1k\n"},
      {config + "/brenvok-mail.conf", "[filter]\nmax-size = 1k\n"},
  };
  ASSERT_EQ(g_mkdir_with_parents(config.c_str(), 0700), 0);
  for (const auto &s : settings) {
    SCOPED_TRACE(s.path);
    ASSERT_TRUE(
        g_file_set_contents(s.path.c_str(), s.text.c_str(), -1, nullptr));
    RunOutput expected = local({"--server=" + service.address()}, file);
    ASSERT_EQ(expected.status, 0);
    // The settings file counts: the message is over its size limit.
    ASSERT_TRUE(expected.out != fisher.out && expected.out == read_file(file));
    RunOutput r = client({"--server=" + service.address()}, file);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected.out);
    g_unlink(s.path.c_str());
  }
}

// The message did not end in time: nothing can be handed over, and the
// client says so in the program's words.
TEST_F(ClientTest, AMessageThatDoesNotEndInTimeIsLeftToTheMailSystem) {
  std::string fifo = home_.path() + "/slow-sender";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing, so the reader never sees its end.
  int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "From: a\n", 8), 8);
  for (const char *on_error : {"pass", "tempfail", "fail"}) {
    SCOPED_TRACE(on_error);
    std::vector<std::string> args = {"--timeout=0.3", "--log=stderr",
                                     std::string("--on-error=") + on_error};
    RunOutput expected = local(args, fifo);
    RunOutput r = client(args, fifo);
    EXPECT_EQ(expected.status, std::string(on_error) == "fail" ? 70 : 75);
    EXPECT_EQ(r.status, expected.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected.err);
    EXPECT_NE(r.err.find("did not arrive whole within --timeout (0.3 s"),
              std::string::npos)
        << r.err;
  }
  close(writer);
}

// A brenvok-mail that cannot be run: the client fails open itself, as
// --on-error says.
TEST_F(ClientTest, WithoutTheWholeProgramTheClientFailsOpenAsAsked) {
  std::string message = read_file(corpus()[2]);
  std::string file = message_file(message);
  std::string missing = home_.path() + "/no-brenvok-mail";
  setenv("BRENVOK_MAIL_PROGRAM", missing.c_str(), 1);
  const struct {
    const char *on_error;
    int status;
    bool passes;
    const char *says;
  } cases[] = {
      {"pass", 0, true, "the message passes unchanged"},
      {"tempfail", 75, false, "the mail system is asked to try again"},
      {"fail", 70, false, "the message is left to the mail system"},
  };
  for (const auto &c : cases) {
    for (const char *more : {"--log=stderr", "-v"}) {  // read, or not
      SCOPED_TRACE(std::string(c.on_error) + " " + more);
      RunOutput r = client(
          {"--server=unix:" + home_.path() + "/none.sock", "--log=stderr", more,
           std::string("--on-error=") + c.on_error},
          file);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, c.passes ? message : "");
      EXPECT_EQ(r.err, "brenvok-mail: cannot run " + missing +
                           ": No such file or directory; " + c.says + "\n");
    }
  }
}

}  // namespace
