// Learning and the status report through the built program, and what a
// learning run that is stopped in the middle leaves behind.
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "tests/e2e-util.h"

namespace {

// Runs the built program on small generated messages and judges it by what it prints and by the
// status.dat it leaves. Message i carries the word uniq<i> and the files are passed in index
// order, so a run that counted n messages should have left uniq0 to uniq<n-1> among the junk
// tokens. The interrupted runs rest on this: learn_until starts a long run and signals it, then a
// verbose status report is parsed by counter and uniq_tokens to compare the count with the tokens
// found.
const char kFreshStatus[] =
    "\nStatus:\njunk_words: 0\nnojunk_words: 0\njunk_learned_num: 0\n"
    "nojunk_learned_num: 0\n";

class LearnRunTest : public testing::Test {
 protected:
  // Writes n small messages, message i holding the word uniq<i>.
  std::vector<std::string> write_messages(int n) {
    std::vector<std::string> paths;
    std::string dir = home_.path() + "/mail";
    g_mkdir(dir.c_str(), 0700);
    for (int i = 0; i < n; i++) {
      std::string path = dir + "/" + std::to_string(i) + ".eml";
      std::string text = "Subject: offer " + std::to_string(i) +
                         "\n\nbuy now uniq" + std::to_string(i) + "\n";
      g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr);
      paths.push_back(path);
    }
    return paths;
  }

  // The number from the status report's line "<key>: <n>".
  static int counter(const std::string &report, const std::string &key) {
    // The leading newline ties the key to the start of a line; without it "junk_words" would also
    // match inside "nojunk_words".
    size_t at = report.find("\n" + key + ": ");
    if (at == std::string::npos) return -1;
    // The 3 covers the newline before the key and the colon and space after it. atoi stops at the
    // end of the line.
    return atoi(report.c_str() + at + key.size() + 3);
  }

  // The uniq<i> tokens listed among the junk tokens of a verbose report.
  static std::set<int> uniq_tokens(const std::string &report) {
    std::set<int> found;
    // The same word may be listed under both headings, so the search stops at the clean one.
    // Without that heading end is npos and the whole report is searched.
    size_t end = report.find("\nClean tokens:");
    size_t at = 0;
    while ((at = report.find("\nuniq", at)) != std::string::npos && at < end) {
      // Five characters make up the newline and "uniq", so "\nuniq12: 1" gives 12.
      found.insert(atoi(report.c_str() + at + 5));
      at += 5;
    }
    return found;
  }

  // Starts learning files as junk and stops the run with sig once status.dat
  // counts at least want messages.
  RunOutput learn_until(const std::vector<std::string> &files, int want,
                        int sig) {
    std::vector<std::string> args = {"-j"};
    args.insert(args.end(), files.begin(), files.end());
    int pid = home_.start(args);
    std::string status = home_.data_dir() + "/status.dat";
    // Polls for at least six seconds of sleep in all. If the count is never reached the signal is
    // sent all the same, and the callers' check of the counted number reports it.
    for (int tries = 0; tries < 3000; tries++) {
      std::string text = read_file(status);
      size_t at = text.find("junk_learn_count=");
      if (at != std::string::npos && atoi(text.c_str() + at + 17) >= want)
        break;
      usleep(2000);
    }
    kill(pid, sig);
    return home_.finish(pid);
  }

  DataHome home_;
};

// Verbose output wraps the plain report between the engine line with two empty token lists and the
// return value. The file argument names nothing that exists and must not change the report.
TEST_F(LearnRunTest, StatusReportOnFreshDatabases) {
  RunOutput plain = home_.run({"-s"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, kFreshStatus);
  EXPECT_EQ(plain.err, "");
  RunOutput verbose = home_.run({"-s", "-v", "ignored.eml"});
  EXPECT_EQ(verbose.status, 0);
  EXPECT_EQ(verbose.out,
            std::string("engine qdbm has been selected\nJunk tokens:\n\n"
                        "Clean tokens:\n") +
                kFreshStatus + "return value: 0\n");
  EXPECT_EQ(verbose.err, "");
}

TEST_F(LearnRunTest, LearnedCountersShowInTheReportAndStatusFile) {
  std::vector<std::string> mail = write_messages(3);
  ASSERT_EQ(home_.run({"-j", mail[0], mail[1]}).status, 0);
  ASSERT_EQ(home_.run({"-c", mail[2]}).status, 0);
  RunOutput r = home_.run({"-s", "-v"});
  EXPECT_EQ(counter(r.out, "junk_learned_num"), 2);
  EXPECT_EQ(counter(r.out, "nojunk_learned_num"), 1);
  EXPECT_GT(counter(r.out, "junk_words"), 0);
  EXPECT_EQ(uniq_tokens(r.out), (std::set<int>{0, 1}));
  // Searching from the clean heading on keeps a uniq2 among the junk tokens from passing. If the
  // heading is missing the search starts at npos and finds nothing.
  EXPECT_NE(r.out.find("\nuniq2: 1\n", r.out.find("Clean tokens:")),
            std::string::npos);

  std::string status = read_file(home_.data_dir() + "/status.dat");
  // The word sums come from the report, so this checks that both places agree without fixing how
  // many words a message yields.
  EXPECT_EQ(status, "version=1\njunk_words_sum=" +
                        std::to_string(counter(r.out, "junk_words")) +
                        "\njunk_learn_count=2\nclean_words_sum=" +
                        std::to_string(counter(r.out, "nojunk_words")) +
                        "\nclean_learn_count=1\n");

  // Unlearning takes the message out again.
  ASSERT_EQ(home_.run({"-J", mail[1]}).status, 0);
  RunOutput after = home_.run({"-s", "-v"});
  EXPECT_EQ(counter(after.out, "junk_learned_num"), 1);
  EXPECT_EQ(uniq_tokens(after.out), (std::set<int>{0}));
}

TEST_F(LearnRunTest, RunKilledMidBatchLeavesTheStoreOfTheBatchesItFinished) {
  std::vector<std::string> mail = write_messages(1500);
  RunOutput killed = learn_until(mail, 40, SIGKILL);
  ASSERT_EQ(killed.signal, SIGKILL);

  // The kill may come inside a batch or between two; a batch it cut off is
  // taken back whole by the next run, status.dat with it.
  RunOutput next = home_.run({"-s", "-v"});
  EXPECT_EQ(next.status, 0) << next.err;
  int counted = counter(next.out, "junk_learned_num");
  ASSERT_GE(counted, 0);
  ASSERT_LT(counted, 1500) << "the run was to be stopped in the middle";
  std::set<int> expected;
  for (int i = 0; i < counted; i++) expected.insert(i);
  EXPECT_EQ(uniq_tokens(next.out), expected);
  EXPECT_FALSE(
      g_file_test((home_.data_dir() + "/journal").c_str(), G_FILE_TEST_EXISTS));

  // Learning goes on from there.
  EXPECT_EQ(home_.run({"-j", mail[1499]}).status, 0);
}

TEST_F(LearnRunTest, RunSentSigtermMidBatchStopsCleanlyBetweenMessages) {
  std::vector<std::string> mail = write_messages(1500);
  RunOutput stopped = learn_until(mail, 40, SIGTERM);
  ASSERT_EQ(stopped.signal, SIGTERM) << "status " << stopped.status;

  RunOutput next = home_.run({"-s", "-v"});
  EXPECT_EQ(next.status, 0);
  // Anything on standard error fails here, a repair notice included.
  EXPECT_EQ(next.err, "") << "no repair may be needed";
  int counted = counter(next.out, "junk_learned_num");
  ASSERT_GE(counted, 40);
  ASSERT_LT(counted, 1500);
  // Every message is learned whole or not at all, and counted if learned.
  std::set<int> expected;
  for (int i = 0; i < counted; i++) expected.insert(i);
  EXPECT_EQ(uniq_tokens(next.out), expected);
}

}  // namespace
