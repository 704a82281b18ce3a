// brenvok-mail serve and its thin client through the built program: the
// client writes what the local filter writes, keeps delivering when the
// service is gone, dies under it or stalls, and the service maps users to
// stores only as it may.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e-util.h"
#include "tests/mail-e2e-util.h"
#include "tests/service-testutil.h"

namespace {

std::vector<std::string> corpus() { return service_corpus(); }

// Sends raw bytes to a Unix socket and returns all it answers.
std::string raw_exchange(const std::string &path, const std::string &bytes) {
  int fd = unix_connect(path);
  if (fd < 0) return "";
  (void)!write(fd, bytes.data(), bytes.size());
  shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) out.append(buf, n);
  close(fd);
  return out;
}

std::string request(const std::string &command, const std::string &user,
                    const std::string &body) {
  std::string head = "BRENVOK/1 " + command + "\r\n";
  if (!user.empty()) head += "User: " + user + "\r\n";
  return head + "Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class MailServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(learn_some_of_the_corpus(home_)); }
  DataHome home_;
};

TEST_F(MailServiceTest, TheClientWritesWhatTheLocalFilterWritesOnTheCorpus) {
  // A service whose own scoring is not the client's default: a client
  // asks for the program's own defaults.
  Service service(home_, {"--junk-cutoff=0.5", "--clean-cutoff=0.45"});
  ASSERT_TRUE(service.answers());
  std::vector<std::string> messages = corpus();
  for (const char *method : {"--method=designed", "--method=fisher", ""}) {
    for (const std::string &m : messages) {
      SCOPED_TRACE(m + " " + method);
      std::string bytes = read_file(m);
      std::vector<std::string> args = {"filter"};
      if (*method != '\0') args.push_back(method);
      RunOutput local = home_.run_mail(args, bytes);
      args.push_back("--server=" + service.address());
      args.push_back("--log=stderr");
      RunOutput served = home_.run_mail(args, bytes);
      EXPECT_EQ(served.status, local.status);
      EXPECT_EQ(served.out, local.out);
      EXPECT_EQ(served.err, "");  // nothing was filtered here
    }
  }
  std::vector<std::string> classify = {"classify", "--format=tsv"};
  classify.insert(classify.end(), messages.begin(), messages.end());
  RunOutput local = home_.run_mail(classify);
  classify.push_back("--server=" + service.address());
  RunOutput served = home_.run_mail(classify);
  EXPECT_EQ(served.out, local.out);
  EXPECT_EQ(served.err, local.err);
  // The service logs a line per message, and is still there.
  RunOutput log = service.stop();
  EXPECT_EQ(log.status, 0);
  EXPECT_NE(log.err.find("prob="), std::string::npos) << log.err;
  EXPECT_NE(log.err.find(" method=fisher"), std::string::npos);
}

// The usual client command line is answered before the program's start-up,
// unless a settings file may say more than it.
TEST_F(MailServiceTest, TheClientTakesItsSettingsWithTheService) {
  Service service(home_, {});
  ASSERT_TRUE(service.answers());
  std::string config = home_.path() + "/config/brenvok";
  ASSERT_EQ(g_mkdir_with_parents(config.c_str(), 0700), 0);
  ASSERT_TRUE(g_file_set_contents((config + "/brenvok-mail.conf").c_str(),
                                  "[filter]\nmethod = designed\n", -1,
                                  nullptr));
  int differ = 0;
  for (const std::string &m : corpus()) {
    SCOPED_TRACE(m);
    std::string bytes = read_file(m);
    RunOutput designed =
        home_.run_mail({"--no-config", "filter", "--method=designed"}, bytes);
    RunOutput fisher =
        home_.run_mail({"--no-config", "filter", "--method=fisher"}, bytes);
    RunOutput served = home_.run_mail(
        {"filter", "--server=" + service.address(), "--log=stderr"}, bytes);
    EXPECT_EQ(served.out, designed.out);
    EXPECT_EQ(served.err, "");
    differ += designed.out != fisher.out;
  }
  EXPECT_GT(differ, 0);  // else the test could not tell the methods apart
}

TEST_F(MailServiceTest, WithoutAnAnswerTheClientFiltersItselfInTime) {
  std::string message = read_file(corpus()[3]);
  RunOutput local = home_.run_mail({"filter"}, message);
  ASSERT_EQ(local.status, 0);

  // No service at all.
  RunOutput r =
      home_.run_mail({"filter", "--server=unix:" + home_.path() + "/none.sock",
                      "--log=stderr"},
                     message);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, local.out);
  EXPECT_NE(r.err.find("filtering here"), std::string::npos) << r.err;

  // A service that stalls past the deadline.
  {
    Service service(home_, {});
    ASSERT_TRUE(service.answers());
    service.pause(true);
    gint64 started = g_get_monotonic_time();
    r = home_.run_mail({"filter", "--timeout=2", "--log=stderr",
                        "--server=" + service.address()},
                       message);
    gint64 took = g_get_monotonic_time() - started;
    service.pause(false);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, local.out);
    EXPECT_NE(r.err.find("no answer in time"), std::string::npos) << r.err;
    EXPECT_LT(took, 2 * G_USEC_PER_SEC);  // within the filter's own deadline
  }

  // A service that dies in the middle of the request: it reads part of it
  // and goes.
  std::string path = home_.path() + "/dying.sock";
  int listener = unix_listen(path);
  ASSERT_GE(listener, 0);
  std::thread dying([listener] {
    int fd = accept(listener, nullptr, nullptr);
    char buf[100];
    (void)!read(fd, buf, sizeof(buf));
    close(fd);
  });
  r = home_.run_mail({"filter", "--log=stderr", "--server=unix:" + path},
                     message);
  dying.join();
  close(listener);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, local.out);
  EXPECT_NE(r.err.find("filtering here"), std::string::npos) << r.err;
}

// The usual command lines of a delivery are answered before the program's
// own start-up, any other one after it: every way of writing them gives
// the local filter's output and status, with the service there and gone.
TEST_F(MailServiceTest, EveryWayOfWritingTheClientsCommandLineFiltersAlike) {
  std::string message = read_file(corpus()[5]);
  std::string gone = "unix:" + home_.path() + "/none.sock";
  Service service(home_, {});
  ASSERT_TRUE(service.answers());
  struct Case {
    std::vector<std::string> args;  // %S stands for the service's address
    std::vector<std::string> local;
    bool untouched;  // the message passes as it came
  };
  const std::vector<Case> cases = {
      {{"filter", "--server=%S", "--log=stderr"}, {"filter"}, false},
      {{"filter", "--server", "%S", "--log", "stderr"}, {"filter"}, false},
      {{"-D", home_.data_dir(), "filter", "--server=%S"}, {"filter"}, false},
      {{"filter", "-q", "--data-dir=" + home_.data_dir(), "--server=%S",
        "--timeout=5", "--on-error=tempfail", "--log=none"},
       {"filter"},
       false},
      // Over --max-size, which the service is told.
      {{"filter", "--max-size=1k", "--server=%S", "--log=stderr"},
       {"filter", "--max-size=1k"},
       true},
      {{"filter", "--max-size", "1K", "--server=%S", "--log=stderr"},
       {"filter", "--max-size=1k"},
       true},
      // Read after the start-up: a verbose run, and scoring options.
      {{"-v", "filter", "--server=%S", "--log=stderr"}, {"filter"}, false},
      {{"filter", "--method=fisher", "--server=%S", "--log=stderr"},
       {"filter", "--method=fisher"},
       false},
  };
  for (const Case &c : cases) {
    RunOutput local = home_.run_mail(c.local, message);
    ASSERT_EQ(local.status, 0);
    EXPECT_EQ(local.out == message, c.untouched);
    for (const std::string &address : {service.address(), gone}) {
      std::vector<std::string> args = c.args;
      std::string shown;
      for (std::string &a : args) {
        if (a == "%S") a = address;
        if (a == "--server=%S") a = "--server=" + address;
        shown += a + " ";
      }
      SCOPED_TRACE(shown);
      RunOutput r = home_.run_mail(args, message);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, local.out);
      bool logs =
          std::find(args.begin(), args.end(), "--log=stderr") != args.end() ||
          std::find(args.begin(), args.end(), "stderr") != args.end();
      if (address == gone && logs) {
        EXPECT_NE(r.err.find("filtering here"), std::string::npos) << r.err;
      }
      if (address != gone && args[0] == "-v") {
        EXPECT_NE(r.err.find(" from " + address), std::string::npos) << r.err;
      }
    }
  }
  // A command line the client refuses is refused before anything is read.
  RunOutput bad = home_.run_mail(
      {"filter", "--server=unix:relative.sock", "--log=stderr"}, message);
  EXPECT_EQ(bad.status, 64);
  EXPECT_NE(bad.err.find("--server:"), std::string::npos) << bad.err;
  bad = home_.run_mail({"filter", "--timeout=0", "--server=" + gone}, message);
  EXPECT_EQ(bad.status, 64);
  EXPECT_NE(bad.err.find("--timeout"), std::string::npos) << bad.err;
}

// Standard input that cannot be read (a directory) leaves the message to the
// mail system (75), or fails as asked, whether the service is there or not.
TEST_F(MailServiceTest, AnUnreadableMessageIsLeftToTheMailSystemAsLocally) {
  Service service(home_, {});
  ASSERT_TRUE(service.answers());
  for (const char *on_error : {"--on-error=pass", "--on-error=fail"}) {
    SCOPED_TRACE(on_error);
    RunOutput local = home_.finish(
        home_.start_mail({"filter", on_error, "--log=stderr"}, home_.path()));
    RunOutput served = home_.finish(home_.start_mail(
        {"filter", on_error, "--log=stderr", "--server=" + service.address()},
        home_.path()));
    EXPECT_EQ(local.status,
              std::string(on_error) == "--on-error=fail" ? 70 : 75);
    EXPECT_EQ(served.status, local.status);
    EXPECT_EQ(served.out, "");
    EXPECT_EQ(served.err, local.err);
    EXPECT_NE(served.err.find("cannot read the message"), std::string::npos)
        << served.err;
  }
}

TEST_F(MailServiceTest, AServiceForManyUsersTakesOnlyNamesItMay) {
  // Each user's store lies below the template; root (the test) may name
  // only itself unless trusted.
  std::string users = home_.path() + "/users";
  ASSERT_EQ(g_mkdir_with_parents((users + "/root").c_str(), 0700), 0);
  std::string own_dir = users + "/root";
  ASSERT_EQ(home_
                .run_mail({"-D", own_dir, "learn", "--junk", corpus()[0],
                           corpus()[1]})
                .status,
            0);
  ASSERT_EQ(home_
                .run_mail({"-D", own_dir, "learn", "--clean", corpus()[45],
                           corpus()[46]})
                .status,
            0);
  if (geteuid() != 0) GTEST_SKIP() << "the user cases are written for root";
  std::string message = read_file(corpus()[2]);
  {
    Service service(home_, {"--users", "--data-dir-template=" + users + "/%u"});
    ASSERT_TRUE(service.answers());
    const struct {
      std::string user;
      const char *status;
    } cases[] = {
        {"root", "BRENVOK/1 0 OK"},
        {"", "BRENVOK/1 0 OK"},  // the client's own
        {"alice", "BRENVOK/1 77 "},
        {"../root", "BRENVOK/1 77 "},
        {"a/b", "BRENVOK/1 77 "},
        {".hidden", "BRENVOK/1 77 "},
        {"x..y", "BRENVOK/1 77 "},
        {std::string("ro\0ot", 5), "BRENVOK/1 77 "},
        {std::string(65, 'a'), "BRENVOK/1 77 "},
        {"sp ace", "BRENVOK/1 77 "},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.user);
      std::string answer = raw_exchange(service.socket_path(),
                                        request("CLASSIFY", c.user, message));
      EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
    }
    RunOutput log = service.stop();
    EXPECT_NE(log.err.find("uid 0 may not name user alice"), std::string::npos)
        << log.err;
    EXPECT_NE(log.err.find("user refused"), std::string::npos) << log.err;
  }
  // Trusted, root may name others; a user without a store is the store's
  // failure, not a refusal.
  Service service(home_, {"--users", "--data-dir-template=" + users + "/%u",
                          "--trust-uid=0"});
  ASSERT_TRUE(service.answers());
  EXPECT_EQ(
      raw_exchange(service.socket_path(), request("CLASSIFY", "alice", message))
          .rfind("BRENVOK/1 75 ", 0),
      0u);
  EXPECT_EQ(
      raw_exchange(service.socket_path(), request("CLASSIFY", "../x", message))
          .rfind("BRENVOK/1 77 ", 0),
      0u);
}

TEST_F(MailServiceTest, ASlowOrBrokenClientHoldsNoWorker) {
  Service service(home_, {"--workers=1", "--request-timeout=0.5"});
  ASSERT_TRUE(service.answers());
  // A client that sends half a request and waits.
  int fd = unix_connect(service.socket_path());
  ASSERT_GE(fd, 0);
  std::string half = "BRENVOK/1 FILTER\r\nLength: 100\r\n\r\nonly a part";
  ASSERT_EQ(write(fd, half.data(), half.size()),
            static_cast<ssize_t>(half.size()));
  // The one worker drops it at the deadline and serves the next.
  std::string message = read_file(corpus()[5]);
  RunOutput local = home_.run_mail({"filter"}, message);
  RunOutput served = home_.run_mail(
      {"filter", "--server=" + service.address(), "--log=stderr"}, message);
  EXPECT_EQ(served.out, local.out);
  EXPECT_EQ(served.err, "");
  close(fd);
  // Requests that are no requests are refused, and the service goes on.
  EXPECT_EQ(raw_exchange(service.socket_path(), "HELLO\r\n\r\n")
                .rfind("BRENVOK/1 64 ", 0),
            0u);
  EXPECT_EQ(raw_exchange(service.socket_path(), request("LEARN", "", message))
                .rfind("BRENVOK/1 64 ", 0),
            0u);
  EXPECT_EQ(raw_exchange(service.socket_path(),
                         "BRENVOK/1 FILTER\r\nLength: 99999999999\r\n\r\n")
                .rfind("BRENVOK/1 64 ", 0),
            0u);
  EXPECT_EQ(raw_exchange(service.socket_path(), request("PING", "", "")),
            "BRENVOK/1 0 OK\r\nLength: 0\r\n\r\n");
  RunOutput log = service.stop();
  EXPECT_NE(log.err.find("sent no whole request"), std::string::npos)
      << log.err;
}

TEST_F(MailServiceTest, LearningThroughTheServiceIsLearningHere) {
  DataHome here;
  Service service(home_, {});
  ASSERT_TRUE(service.answers());
  std::vector<std::string> messages = corpus();
  auto both = [&](std::vector<std::string> args) {
    SCOPED_TRACE(args[1]);
    RunOutput local = here.run_mail(args);
    args.push_back("--server=" + service.address());
    RunOutput served = home_.run_mail(args);
    EXPECT_EQ(served.status, local.status);
    EXPECT_EQ(served.out, local.out);
    EXPECT_EQ(served.err, local.err);
  };
  // The home learned 30 and 30 in SetUp; the other store learns them too.
  std::vector<std::string> junk30 = {"learn", "--junk"},
                           clean30 = {"learn", "--clean"};
  for (size_t i = 0; i < 30; i++) {
    junk30.push_back(messages[i]);
    clean30.push_back(messages[40 + i]);
  }
  ASSERT_EQ(here.run_mail(junk30).status, 0);
  ASSERT_EQ(here.run_mail(clean30).status, 0);
  both({"-v", "learn", "--junk", messages[30], messages[31], messages[0],
        messages[45]});
  both({"-v", "learn", "--clean", "--unlearn", messages[46], messages[79]});
  both({"-v", "forget", messages[1], messages[70]});
  EXPECT_EQ(home_.run_mail({"dump"}).out, here.run_mail({"dump"}).out);

  // Another user may not learn into the service's store: it is told so,
  // and the client learns here instead (where it may not write either).
  if (geteuid() == 0 && home_.run_unprivileged()) {
    RunOutput r = home_.run_mail(
        {"learn", "--junk", "--server=" + service.address(), messages[32]});
    EXPECT_NE(r.err.find("may not learn into the service's store"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("learning here"), std::string::npos) << r.err;
  }
}

TEST_F(MailServiceTest, ASocketFromSystemdIsServedAsItIs) {
  gchar *activate = g_find_program_in_path("systemd-socket-activate");
  std::string program = activate != nullptr ? activate : "";
  g_free(activate);
  if (program.empty()) GTEST_SKIP() << "systemd-socket-activate is missing";
  std::string path = home_.path() + "/activated.sock";
  // As the unit runs it: --socket names the socket systemd made.
  int pid =
      home_.start_other(program.c_str(), {"-l", path, BRENVOK_MAIL_PROGRAM,
                                          "-D", home_.data_dir(), "serve",
                                          "--socket=" + path, "--log=stderr"});
  for (int i = 0; i < 500 && !g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
       i++)
    g_usleep(10 * 1000);
  std::string message = read_file(corpus()[7]);
  RunOutput local = home_.run_mail({"filter"}, message);
  for (int round = 0; round < 3; round++) {
    RunOutput served = home_.run_mail(
        {"filter", "--server=unix:" + path, "--log=stderr"}, message);
    EXPECT_EQ(served.out, local.out);
    EXPECT_EQ(served.err, "") << round;
  }
  kill(pid, SIGTERM);
  RunOutput log = home_.finish(pid);
  EXPECT_NE(log.err.find("prob="), std::string::npos) << log.err;
  // The socket is systemd's: the service neither made it nor removes it.
  EXPECT_TRUE(g_file_test(path.c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(MailServiceTest, AServiceHoldingTheStoreLetsALearnerIn) {
  Service service(home_, {"--workers=2"});
  ASSERT_TRUE(service.answers());
  std::vector<std::string> messages = corpus();
  std::string message = read_file(messages[35]);
  auto served = [&] {
    return home_.run_mail(
        {"filter", "--server=" + service.address(), "--log=stderr"}, message);
  };
  // Both workers have the store open now, and keep it.
  for (int i = 0; i < 6; i++) ASSERT_EQ(served().err, "");
  for (int round = 0; round < 3; round++) {
    gint64 started = g_get_monotonic_time();
    RunOutput learned = home_.run_mail(
        {"--lock-timeout=5", "learn", "--junk", messages[36 + round]});
    EXPECT_EQ(learned.status, 0) << learned.err;
    EXPECT_LT(g_get_monotonic_time() - started, 3 * G_USEC_PER_SEC);
    // What the service answers now counts what was learned.
    RunOutput r = served();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, home_.run_mail({"filter"}, message).out);
    for (int i = 0; i < 4; i++) served();
  }
}

// A port no one listens on now, for a service of the test's own.
int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = -1;
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

TEST_F(MailServiceTest, OverTcpTheServiceFiltersButNamesNoUser) {
  int port = free_loopback_port();
  ASSERT_GT(port, 0);
  std::string tcp = "127.0.0.1:" + std::to_string(port);
  std::string message = read_file(corpus()[9]);
  RunOutput local = home_.run_mail({"filter"}, message);
  {
    Service service(home_, {"--tcp=" + std::to_string(port)});
    ASSERT_TRUE(service.answers());
    RunOutput served =
        home_.run_mail({"filter", "--server=" + tcp, "--log=stderr"}, message);
    EXPECT_EQ(served.out, local.out);
    EXPECT_EQ(served.err, "");  // the service answered
    // A client over TCP is nobody the service knows: it may not learn.
    RunOutput learn =
        home_.run_mail({"learn", "--junk", "--server=" + tcp, corpus()[60]});
    EXPECT_NE(learn.err.find("a client over TCP may not learn"),
              std::string::npos)
        << learn.err;
  }
  // With a store per user, a TCP client may name none, not even by leaving
  // the name out; the client filters itself.
  std::string users = home_.path() + "/users";
  Service service(home_, {"--tcp=" + std::to_string(port), "--users",
                          "--data-dir-template=" + users + "/%u"});
  ASSERT_TRUE(service.answers());
  RunOutput served =
      home_.run_mail({"filter", "--server=" + tcp, "--log=stderr"}, message);
  EXPECT_EQ(served.out, local.out);
  EXPECT_NE(served.err.find("answered 77"), std::string::npos) << served.err;
  // Only loopback addresses name a service.
  EXPECT_EQ(home_.run_mail({"filter", "--server=192.0.2.1:25"}, message).status,
            64);
}

TEST_F(MailServiceTest, ManyClientsAtOnceLoseNoMessage) {
  Service service(home_, {"--workers=4"});
  ASSERT_TRUE(service.answers());
  std::vector<std::string> messages = corpus();
  std::vector<std::string> expected;
  for (const std::string &m : messages)
    expected.push_back(home_.run_mail({"filter"}, read_file(m)).out);
  std::vector<int> pids;
  for (size_t i = 0; i < 64; i++)
    pids.push_back(home_.start_mail(
        {"filter", "--server=" + service.address(), "--log=stderr"},
        messages[i % messages.size()]));
  for (size_t i = 0; i < pids.size(); i++) {
    RunOutput r = home_.finish(pids[i]);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected[i % messages.size()]) << i;
    EXPECT_EQ(r.err, "") << i;
  }
}

}  // namespace
