// brenvok-mail filter through the built program: the message comes back byte
// for byte with one verdict field, the verdict is brenvok's, and every
// failure before the output passes the message on unchanged (or as asked).
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e-util.h"
#include "tests/mail-e2e-util.h"

namespace {

// Puts "\r" before every "\n" without looking at what precedes it, so the text must have bare LF
// ends: "a\n" gives "a\r\n", but "a\r\n" would give "a\r\r\n".
std::string to_crlf(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The line end of the first line of message: "\r\n" or "\n".
std::string line_end_of(const std::string &message) {
  // The test for lf > 0 keeps message[lf - 1] in range when the text starts with a newline. A text
  // with no newline counts as LF.
  size_t lf = message.find('\n');
  return lf != std::string::npos && lf > 0 && message[lf - 1] == '\r' ? "\r\n"
                                                                      : "\n";
}

// Each test gets its own home_, trained before its body starts. If training fails, the fatal
// assertion in SetUp keeps the body from running.
class MailFilterTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(train_with_brenvok(home_)); }

  // What filter must write for message (after from_line): from_line, the
  // field with brenvok's verdict on message as a file, then message.
  std::string expected_output(const std::string &message,
                              const std::string &from_line = "") {
    // The verdict is taken on message alone, without from_line, because the From_ line is an
    // envelope line and not part of what brenvok is asked to judge here.
    BrenvokVerdict v = brenvok_verdict(home_, message);
    // This is EXPECT and not ASSERT because a fatal assertion needs a function returning void.
    // After a failure the string is still built and the caller's comparison goes on.
    EXPECT_NE(v.verdict, "error");
    return from_line + "X-Brenvok: " + v.verdict + "; prob=" + v.prob +
           line_end_of(from_line + message) + message;
  }

  DataHome home_;
};

TEST_F(MailFilterTest, OutputIsTheInputPlusOneFieldWithBrenvoksVerdict) {
  const std::string from = "From sender@example.com Mon Dec 21 10:00:00 2026\n";
  int junk = 0, clean = 0;
  for (const std::string &file : fixture_messages()) {
    std::string lf = read_file(file);
    size_t body = lf.find("\n\n");
    ASSERT_NE(body, std::string::npos) << file;
    struct {
      const char *kind;
      std::string from_line, message;
    } variants[] = {
        {"LF", "", lf},
        {"CRLF", "", to_crlf(lf)},
        {"no body", "", lf.substr(0, body + 1)},
        {"From_ line", from, lf},
        {"From_ line, CRLF", to_crlf(from), to_crlf(lf)},
        {"8-bit and invalid bytes", "",
         lf.substr(0, body + 2) + "caf\xc3\xa9 \xff\xfe\x80 " +
             std::string("nul\0byte\n", 9) + lf.substr(body + 2)},
    };
    for (const auto &v : variants) {
      SCOPED_TRACE(file + ": " + v.kind);
      std::string want = expected_output(v.message, v.from_line);
      // "-" names standard input, the only input there is.
      RunOutput r = home_.run_mail({"filter", "--method=designed",
                                    v.kind[0] == 'L' ? "-" : "--on-error=pass"},
                                   v.from_line + v.message);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, want);
      if (want.find("X-Brenvok: junk") != std::string::npos) junk++;
      if (want.find("X-Brenvok: clean") != std::string::npos) clean++;
    }
  }
  // The fixtures give both verdicts, or the comparison would prove little.
  EXPECT_GT(junk, 0);
  EXPECT_GT(clean, 0);
}

TEST_F(MailFilterTest, EarlierVerdictFieldsAreDroppedFoldedOrNot) {
  const std::string body = read_file(fixture("mail/plain.eml"));
  for (const std::string &eol : {std::string("\n"), std::string("\r\n")}) {
    SCOPED_TRACE(eol.size() == 1 ? "LF" : "CRLF");
    std::string message = eol == "\n" ? body : to_crlf(body);
    std::string forged = "X-Brenvok: clean; prob=0.000000" + eol +
                         "x-brenvok: clean;" + eol + "\tprob=0.000001" + eol +
                         " still folded" + eol + "X-BRENVOK : clean" + eol;
    std::string want = expected_output(message);
    RunOutput r =
        home_.run_mail({"filter", "--method=designed"}, forged + message);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
  }
}

TEST_F(MailFilterTest, AFortyMegabyteMessageComesBackWhole) {
  std::string message =
      "From: someone@example.com\nSubject: a large report\n\n";
  std::string line = "quarterly figures for the committee and more words ";
  for (int i = 0; message.size() < 40u * 1024 * 1024; i++)
    message += line + std::to_string(i % 1000) + "\n";
  std::string want = expected_output(message);

  // A deadline that a slow (sanitizer) build cannot miss.
  RunOutput r = home_.run_mail(
      {"filter", "--method=designed", "--max-size=64M", "--timeout=600"},
      message);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), want.size());
  EXPECT_TRUE(r.out == want);

  // Over the default limit of 32 MiB it passes unclassified and unchanged.
  r = home_.run_mail({"filter", "--method=designed"}, message);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), message.size());
  EXPECT_TRUE(r.out == message);
}

TEST_F(MailFilterTest, EveryFailureBeforeTheOutputFollowsOnError) {
  const std::string message = read_file(fixture("mail/plain.eml"));
  DataHome untrained;
  ASSERT_EQ(untrained.run({"-s"}).status, 0);  // empty databases
  DataHome nothing;                            // no databases at all
  // A path inside an existing directory that is itself never created, so the test can check
  // afterwards that filter did not make it.
  std::string missing_dir = nothing.path() + "/nowhere";

  // The global options go before the word filter, the policy after it: -D, the directory, filter,
  // --on-error=fail. home_ is trained, so if -D had no effect a verdict field would show up in the
  // output.
  struct Setup {
    const char *name;
    std::vector<std::string> global;
  } setups[] = {
      {"no databases", {"-D", missing_dir}},
      {"empty databases", {"-D", untrained.data_dir()}},
  };
  struct {
    std::vector<std::string> options;
    int status;
    bool passes;
  } policies[] = {
      {{}, 0, true},
      {{"--on-error=pass"}, 0, true},
      {{"--on-error=tempfail"}, 75, false},
      {{"--on-error=fail"}, 70, false},
  };
  for (const Setup &s : setups) {
    for (const auto &p : policies) {
      SCOPED_TRACE(std::string(s.name) + " " +
                   (p.options.empty() ? "(default)" : p.options[0]));
      std::vector<std::string> args = s.global;
      args.push_back("filter");
      args.insert(args.end(), p.options.begin(), p.options.end());
      RunOutput r = home_.run_mail(args, message);
      EXPECT_EQ(r.status, p.status);
      EXPECT_EQ(r.out, p.passes ? message : "");
      EXPECT_EQ(r.err, "") << "nothing on standard error unless asked";
    }
  }
  EXPECT_FALSE(g_file_test(missing_dir.c_str(), G_FILE_TEST_EXISTS))
      << "filter creates nothing";

  RunOutput told =
      home_.run_mail({"-D", missing_dir, "filter", "--log=stderr"}, message);
  EXPECT_EQ(told.status, 0);
  EXPECT_EQ(told.out, message);
  EXPECT_NE(told.err.find("no databases in " + missing_dir), std::string::npos)
      << told.err;
}

TEST_F(MailFilterTest, ALearnerHoldingTheLockMakesFilterPassWithinItsDeadline) {
  const std::string message = read_file(fixture("mail/plain.eml"));
  LockHolder learner(home_);
  // Without the lock really held, filter would simply classify and the rest of the test would say
  // nothing about waiting.
  ASSERT_TRUE(learner.holding());
  gint64 start = g_get_monotonic_time();
  RunOutput r = home_.run_mail({"filter", "--timeout=1"}, message);
  // The GLib clock counts microseconds, hence the division by 1e6. It is monotonic, so a change of
  // the system time cannot distort the measure.
  double seconds = (g_get_monotonic_time() - start) / 1e6;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, message);
  EXPECT_EQ(r.err, "");
  EXPECT_LT(seconds, 5.0) << "the deadline ends the wait";

  // learner is still in scope, so this run meets the same lock; only the policy differs, and now
  // nothing may be written.
  r = home_.run_mail({"filter", "--timeout=1", "--on-error=tempfail"}, message);
  EXPECT_EQ(r.status, 75);
  EXPECT_EQ(r.out, "");
}

// A learner holds the lock a batch at a time, so deliveries get their
// verdicts while a long learning run goes on, 32 at once as a busy mail
// server runs them; one that held it for the whole run would let one
// delivery in before its end, and a learner that readers could shut out
// would never end.
TEST_F(MailFilterTest, DeliveriesGetTheirVerdictsWhileALongLearnRuns) {
  std::string dir = home_.path() + "/many";
  ASSERT_EQ(g_mkdir(dir.c_str(), 0700), 0);
  // Words from a vocabulary of 20,000: the databases stay far from the
  // size at which the end of a batch rebuilds one.
  // Enough that learning them all takes longer than a filter may wait.
  for (int i = 0; i < 12000; i++) {
    std::string body = "Subject: offer " + std::to_string(i) + "\n\n";
    for (int w = 0; w < 120; w++)
      body += "w" + std::to_string((i * 131 + w * 7919) % 20000) + " ";
    write_message(home_, "many/" + std::to_string(i), body + "\n");
  }
  const std::string message_path = fixture("mail/plain.eml");
  int learner = home_.start_mail({"-q", "learn", "--junk", dir});
  constexpr int kAtOnce = 32;
  int rounds = 0, during = 0;
  for (;;) {
    // Whether it still runs, without reaping it.
    siginfo_t info = {};
    waitid(P_PID, learner, &info, WEXITED | WNOHANG | WNOWAIT);
    bool learning = info.si_pid == 0;
    std::vector<int> deliveries;
    for (int i = 0; i < kAtOnce; i++)
      deliveries.push_back(home_.start_mail(
          {"filter", "--timeout=2", "--log=stderr"}, message_path));
    for (int pid : deliveries) {
      RunOutput r = home_.finish(pid);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.rfind("X-Brenvok: ", 0), 0u) << r.out.substr(0, 80);
    }
    rounds++;
    if (!learning || HasFailure()) break;
    during++;
  }
  RecordProperty("rounds_during_learning", during);
  EXPECT_GE(during, 3) << "the learner ended before deliveries came";
  RunOutput learned = home_.finish(learner);
  EXPECT_EQ(learned.status, 0) << learned.err;
  EXPECT_EQ(home_.run_mail({"check"}).status, 0);
}

TEST_F(MailFilterTest, ABrokenOutputPipeIsNeverSuccess) {
  std::string message = read_file(fixture("mail/plain.eml"));
  // Large enough that the write cannot fit a pipe's buffer before it breaks.
  message += std::string(1 << 20, 'x') + "\n";
  std::string input = write_message(home_, "big.eml", message);
  for (const char *policy : {"--on-error=pass", "--on-error=tempfail"}) {
    SCOPED_TRACE(policy);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // Closed before the fork, so neither process holds a read end. With one still open, the write
    // would fill the buffer and block instead of failing.
    close(out[0]);  // nobody reads
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int in = open(input.c_str(), O_RDONLY);
      dup2(in, 0);
      dup2(out[1], 1);
      std::string data_home = "XDG_DATA_HOME=" + home_.path();
      // The program gets this one variable as its whole environment, so it finds the trained
      // databases of home_ and nothing from the tester's own settings reaches it.
      char *envp[] = {const_cast<char *>(data_home.c_str()), nullptr};
      execle(BRENVOK_MAIL_PROGRAM, BRENVOK_MAIL_PROGRAM, "filter", policy,
             static_cast<char *>(nullptr), envp);
      // Reached only if execle fails. 126 differs from the 74 expected below, so a program that
      // cannot start fails the test, and _exit skips the exit handlers copied from the test
      // process.
      _exit(126);
    }
    close(out[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by SIGPIPE would fail here: the program must notice the write error and exit by
    // itself. The status is 74 under both policies, since --on-error does not cover a failed
    // output.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 74);
  }
}

// A sender slower than --timeout, or a standard input that is a directory:
// the message was not read whole, so even --on-error=pass cannot pass it
// on; the filter exits 75, writes nothing and logs what to do.
TEST_F(MailFilterTest, AMessageNotReadWholeIsLeftToTheMailSystemWithALogLine) {
  const std::string slow =
      "brenvok-mail: the message did not arrive whole within --timeout (0.3 "
      "s; a larger --timeout gives slow senders more time)";
  const std::string directory =
      "brenvok-mail: cannot read the message: Is a directory (standard input "
      "must be the message)";
  const std::string kept =
      "; nothing was written, since a message not read whole cannot be "
      "passed on: the mail system keeps it and tries again later (exit 75)\n";
  struct {
    const char *policy;
    int status;
    const char *end;  // of the log line, after why
  } policies[] = {
      {"--on-error=pass", 75, nullptr},
      {"--on-error=tempfail", 75, "; the mail system is asked to try again\n"},
      {"--on-error=fail", 70, "; the message is left to the mail system\n"},
  };
  std::string fifo = home_.path() + "/sender";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const auto &p : policies) {
    SCOPED_TRACE(p.policy);
    std::string end = p.end != nullptr ? p.end : kept;
    // Half a message, and the sender never finishes.
    int sender = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(sender, 0);
    ASSERT_EQ(write(sender, "Subject: slow\n", 14), 14);
    int pid = home_.start_mail(
        {"filter", "--log=stderr", "--timeout=0.3", p.policy}, fifo);
    RunOutput r = home_.finish(pid);
    close(sender);
    EXPECT_EQ(r.status, p.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, slow + end);

    pid = home_.start_mail({"filter", "--log=stderr", p.policy}, home_.path());
    r = home_.finish(pid);
    EXPECT_EQ(r.status, p.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, directory + end);
  }
}

// A filter started with its standard output closed (>&-) would write the
// message to nowhere and exit 0, and the mail system would drop it.
TEST_F(MailFilterTest, AClosedStandardOutputIsAnIoErrorNeverSuccess) {
  std::string input = fixture("mail/plain.eml");
  std::string err_path = home_.path() + "/stderr";
  const std::string why =
      "brenvok-mail: standard output is closed, so the message cannot be "
      "written; it is left to the mail system (exit 74)\n";
  struct {
    std::vector<std::string> options;
    std::string err;
  } cases[] = {
      {{"--log=stderr"}, why},
      {{"--log=stderr", "--on-error=tempfail"}, why},
      {{"--log=stderr", "--on-error=fail"}, why},
      {{}, ""},  // syslog: standard error stays empty
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options.empty() ? "(syslog)" : c.options.back());
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int in = open(input.c_str(), O_RDONLY);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(err, 2);
      close(1);
      std::string data_home = "XDG_DATA_HOME=" + home_.path();
      char *envp[] = {const_cast<char *>(data_home.c_str()), nullptr};
      std::vector<char *> argv = {const_cast<char *>(BRENVOK_MAIL_PROGRAM),
                                  const_cast<char *>("filter")};
      for (const std::string &o : c.options)
        argv.push_back(const_cast<char *>(o.c_str()));
      argv.push_back(nullptr);
      execve(BRENVOK_MAIL_PROGRAM, argv.data(), envp);
      _exit(126);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 74);
    EXPECT_EQ(read_file(err_path), c.err);
  }
}

TEST_F(MailFilterTest,
       ADeadlinePassingWhileClassifyingEndsTheRunAsOnErrorSays) {
  std::string message = "Subject: a long one\n\n";
  for (int i = 0; message.size() < 48u * 1024 * 1024; i++)
    message += "word" + std::to_string(i % 50000) + " and more text\n";
  struct {
    const char *policy;
    int status;
    bool passes;
  } cases[] = {
      {"--on-error=pass", 0, true},
      {"--on-error=tempfail", 75, false},
      {"--on-error=fail", 70, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.policy);
    gint64 start = g_get_monotonic_time();
    RunOutput r = home_.run_mail(
        {"filter", "--max-size=64M", "--timeout=0.3", c.policy}, message);
    double seconds = (g_get_monotonic_time() - start) / 1e6;
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.out == (c.passes ? message : std::string()));
    EXPECT_EQ(r.err, "");
    EXPECT_LT(seconds, 5.0) << "classifying took longer than the deadline";
  }
}

TEST_F(MailFilterTest, KillsDuringFilterAndClassifyLeaveDatabasesThatOpen) {
  std::string message = "Subject: a long one\n\n";
  for (int i = 0; message.size() < 48u * 1024 * 1024; i++)
    message += "word" + std::to_string(i % 50000) + " and more text\n";
  std::string path = write_message(home_, "long.eml", message);
  std::string status_before = read_file(home_.data_dir() + "/status.dat");

  struct {
    std::vector<std::string> args;
    int sig;
  } runs[] = {
      {{"filter", "--max-size=64M", "--timeout=60"}, SIGKILL},
      {{"filter", "--max-size=64M", "--timeout=60"}, SIGTERM},
      {{"classify", path, path, path}, SIGKILL},
      {{"classify", path, path, path}, SIGTERM},
  };
  for (const auto &run : runs) {
    SCOPED_TRACE(run.args[0] + " " + strsignal(run.sig));
    int pid = home_.start_mail(run.args, path);
    usleep(300 * 1000);  // reading done, the chain at work
    kill(pid, run.sig);
    RunOutput r = home_.finish(pid);
    if (run.sig == SIGTERM && run.args[0] == "filter" && r.status == 0) {
      // Stopped before its output: the message went out unchanged.
      EXPECT_TRUE(r.out == message);
    }
    if (run.sig == SIGTERM && run.args[0] == "classify" && r.signal == 0) {
      EXPECT_EQ(r.status, 75);
    }
    EXPECT_TRUE(databases_open_cleanly(home_.data_dir()));
    EXPECT_EQ(read_file(home_.data_dir() + "/status.dat"), status_before);
  }
  RunOutput s = home_.run({"-s"});
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.err, "") << "no repair was needed";
}

}  // namespace
