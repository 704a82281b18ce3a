// brenvok-mail classify, explain, learn and stats through the built program,
// against what brenvok itself does with the same messages as files.
#include <depot.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e-util.h"
#include "tests/mail-e2e-util.h"

namespace {

// The separator line that starts a message in an mbox. The tests add a newline after the message
// too, which leaves a blank line before the next separator.
const char kFromLine[] = "From sender@example.com Mon Dec 21 10:00:00 2026\n";

// A probability as brenvok prints it, six decimals: the tsv and json formats
// of classify print all the digits.
std::string six_decimals(const std::string &prob) {
  // The g_ascii functions use a decimal point in every locale, as the comparison needs:
  // "0.98765432" becomes "0.987654".
  char buf[G_ASCII_DTOSTR_BUF_SIZE];
  return g_ascii_formatd(buf, sizeof(buf), "%.6f",
                         g_ascii_strtod(prob.c_str(), nullptr));
}

// tsv lines with the last field (the probability) rounded so.
std::string tsv_six_decimals(const std::string &tsv) {
  std::string out;
  std::istringstream lines(tsv);
  std::string line;
  while (std::getline(lines, line)) {
    // The last tab is taken, so a tab in the source's name does no harm. A line without a tab
    // passes unchanged.
    size_t tab = line.rfind('\t');
    if (tab != std::string::npos)
      line = line.substr(0, tab + 1) + six_decimals(line.substr(tab + 1));
    out += line + "\n";
  }
  return out;
}

// A json line with its "prob" rounded so.
std::string json_six_decimals(const std::string &json) {
  const std::string key = "\"prob\":";
  size_t at = json.find(key);
  if (at == std::string::npos) return json;
  // The number is taken to run up to the next '}', so "prob" has to be the last member of the
  // object.
  size_t start = at + key.size(), end = json.find('}', start);
  return json.substr(0, start) + six_decimals(json.substr(start, end - start)) +
         json.substr(end);
}

// Message i of a generated batch: a fixture with a header and body words of
// its own, some with quoted ">From " lines in the body.
std::string batch_message(const std::vector<std::string> &fixtures, int i) {
  // The result depends only on i and the fixtures, so a batch can be built again byte for byte.
  // For i = 23 the subject is "batch 23 topic6", the body words are w161 and w23, and the quoted
  // line is added because 23 % 10 is 3. The list must not be empty, as its size is the divisor.
  std::string base = read_file(fixtures[i % fixtures.size()]);
  std::string head = "Subject: batch " + std::to_string(i) + " topic" +
                     std::to_string(i % 17) + "\n";
  std::string tail = "\nw" + std::to_string(i * 7 % 911) + " w" +
                     std::to_string(i % 53) + " common words here\n";
  if (i % 10 == 3) tail += ">From the archive, quoted\n";
  return head + base + tail;
}

// The status report with every token, its lines sorted (the engine's order
// is not the files' order).
std::string sorted_report(const DataHome &home) {
  RunOutput r = home.run({"-s", "-v"});
  // EXPECT, not ASSERT: a fatal assertion returns without a value and does not compile in a
  // function that returns a string.
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string &l : lines) out += l + "\n";
  return out;
}

std::string counter_line(const std::string &report, const std::string &key) {
  // The first match counts, even inside a longer key: "junk_learned_num" is also the end of
  // "nojunk_learned_num". The line wanted must therefore come first, which the sorted report
  // ensures because j sorts before n. An absent key gives an empty string.
  size_t at = report.find(key + ": ");
  return at == std::string::npos
             ? ""
             : report.substr(at, report.find('\n', at) - at);
}

// googletest builds a new fixture object for each test, so no test sees databases that another one
// trained.
class MailCommandsTest : public testing::Test {
 protected:
  DataHome home_;
};

TEST_F(MailCommandsTest, LearningMailboxesGivesExactlyBrenvoksCounts) {
  std::vector<std::string> fixtures = fixture_messages();
  // An IMAP server's folder state comes first, and is no mail.
  std::string mbox =
      "From MAILER-DAEMON Mon Dec 21 09:00:00 2026\nSubject: DON'T DELETE "
      "THIS MESSAGE -- FOLDER INTERNAL DATA\nX-IMAP: 1 2\n\nzzzinternal "
      "folder data\n\n";
  std::string dir = home_.path() + "/files";
  std::string maildir = home_.path() + "/Maildir";
  ASSERT_EQ(g_mkdir(dir.c_str(), 0700), 0);
  for (const char *sub : {"", "/new", "/cur", "/tmp"})
    ASSERT_EQ(g_mkdir((maildir + sub).c_str(), 0700), 0);
  std::vector<std::string> junk_files = {"-j"}, clean_files = {"-c"};
  // Builds the same mail twice: as single files for brenvok, and as an mbox and a Maildir for
  // brenvok-mail. There are 1000 junk messages, and every fourth round adds a clean one, 250 in
  // all.
  for (int i = 0; i < 1000; i++) {
    std::string message = batch_message(fixtures, i);
    std::string file = dir + "/" + std::to_string(i) + ".eml";
    ASSERT_TRUE(g_file_set_contents(file.c_str(), message.data(),
                                    message.size(), nullptr));
    junk_files.push_back(file);
    mbox += kFromLine + message + "\n";
    if (i % 4 == 0) {
      // The offset of 5000 keeps the clean messages apart from the junk ones, whose numbers end at
      // 999.
      message = batch_message(fixtures, i + 5000);
      file = dir + "/clean-" + std::to_string(i) + ".eml";
      g_file_set_contents(file.c_str(), message.data(), message.size(),
                          nullptr);
      clean_files.push_back(file);
      // In a Maildir, new/ holds plain names, while names in cur/ end in ":2," and flags, S
      // meaning seen. So 8 becomes new/8.host and 4 becomes cur/4.host:2,S.
      std::string in_maildir = maildir + (i % 8 == 0 ? "/new/" : "/cur/") +
                               std::to_string(i) + ".host" +
                               (i % 8 == 0 ? "" : ":2,S");
      g_file_set_contents(in_maildir.c_str(), message.data(), message.size(),
                          nullptr);
    }
  }
  // Never learned: a message being delivered, and one trashed.
  std::string junk = "Subject: not this one\n\nzzzunseen\n";
  g_file_set_contents((maildir + "/tmp/1.host").c_str(), junk.c_str(), -1,
                      nullptr);
  g_file_set_contents((maildir + "/cur/2.host:2,ST").c_str(), junk.c_str(), -1,
                      nullptr);
  std::string mbox_path = write_message(home_, "batch.mbox", mbox);

  // The reference counts need a data home of their own, or both programs would add to the same
  // databases.
  DataHome by_brenvok;
  ASSERT_EQ(by_brenvok.run(junk_files).status, 0);
  ASSERT_EQ(by_brenvok.run(clean_files).status, 0);

  RunOutput learned = home_.run_mail({"learn", "--junk", mbox_path});
  EXPECT_EQ(learned.status, 0) << learned.err;
  // The mbox holds 1001 entries; the count of 1000 shows that the folder state was skipped.
  EXPECT_EQ(learned.out, "learned 1000 messages as junk, 0 failed\n");
  learned = home_.run_mail({"learn", "--clean", maildir});
  EXPECT_EQ(learned.status, 0) << learned.err;
  EXPECT_EQ(learned.out, "learned 250 messages as clean, 0 failed\n");

  std::string mine = sorted_report(home_), theirs = sorted_report(by_brenvok);
  EXPECT_EQ(counter_line(mine, "junk_learned_num"), "junk_learned_num: 1000");
  EXPECT_EQ(counter_line(mine, "nojunk_learned_num"),
            "nojunk_learned_num: 250");
  // EXPECT_TRUE on the comparison keeps two full token listings out of a failure's output.
  EXPECT_TRUE(mine == theirs) << "the token listings differ";
  // These two words occur only in the messages that must be skipped, so finding either would mean
  // that one of them was learned.
  EXPECT_EQ(mine.find("zzzunseen"), std::string::npos);
  EXPECT_EQ(mine.find("zzzinternal"), std::string::npos);

  // Unlearning them again leaves nothing.
  learned = home_.run_mail({"-q", "learn", "--junk", "--unlearn", mbox_path});
  EXPECT_EQ(learned.status, 0);
  EXPECT_EQ(learned.out, "");
  // Only the junk mailbox was unlearned, so only the junk counters are expected to be zero.
  RunOutput s = home_.run({"-s"});
  EXPECT_NE(s.out.find("junk_words: 0\n"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("junk_learned_num: 0\n"), std::string::npos);
}

TEST_F(MailCommandsTest, ClassifyGivesBrenvoksVerdictOnEveryMessageOfAMailbox) {
  ASSERT_TRUE(train_with_brenvok(home_));
  std::string mbox, want_text, want_tsv;
  int n = 0;
  std::string mbox_path = home_.path() + "/all.mbox";
  for (const std::string &file : fixture_messages()) {
    std::string message = read_file(file);
    mbox += kFromLine + message + "\n";
    BrenvokVerdict v = brenvok_verdict(home_, message);
    std::string label = mbox_path + ":" + std::to_string(++n);
    want_text += label + ": " + v.verdict + " " + v.prob + "\n";
    want_tsv += label + "\t" + v.verdict + "\t" + v.prob + "\n";
  }
  write_message(home_, "all.mbox", mbox);

  RunOutput r = home_.run_mail({"classify", "--method=designed", mbox_path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, want_text);
  EXPECT_TRUE(g_str_has_prefix(r.err.c_str(),
                               (std::to_string(n) + " messages: ").c_str()));
  EXPECT_TRUE(g_str_has_suffix(r.err.c_str(), ", 0 failed\n")) << r.err;
  r = home_.run_mail(
      {"-q", "classify", "--method=designed", "--format=tsv", mbox_path});
  EXPECT_EQ(tsv_six_decimals(r.out), want_tsv);
  EXPECT_EQ(r.err, "");

  // Standard input, and brenvok's exit status for a single message.
  for (const char *name : {"junk-1.eml", "clean-1.eml"}) {
    SCOPED_TRACE(name);
    std::string message =
        read_file(std::string(BRENVOK_SOURCE_DIR) + "/samples/" + name);
    BrenvokVerdict v = brenvok_verdict(home_, message);
    r = home_.run_mail({"classify", "--method=designed", "--format=json"},
                       message);
    EXPECT_EQ(json_six_decimals(r.out), "{\"source\":\"-\",\"verdict\":\"" +
                                            v.verdict +
                                            "\",\"prob\":" + v.prob + "}\n");
    EXPECT_EQ(r.status, v.verdict == "junk" ? 0 : 1);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(MailCommandsTest, ExitStatusesAreSysexitsNever127) {
  std::string mail = fixture("mail/plain.eml");
  std::string missing = home_.path() + "/no-such-mailbox";
  // No databases yet: nothing to read, and nothing is created.
  RunOutput r = home_.run_mail({"classify", mail});
  EXPECT_EQ(r.status, 66);
  EXPECT_NE(r.err.find("no databases in " + home_.data_dir()),
            std::string::npos);
  EXPECT_FALSE(g_file_test(home_.data_dir().c_str(), G_FILE_TEST_EXISTS));
  EXPECT_EQ(home_.run_mail({"stats"}).status, 66);

  ASSERT_EQ(home_.run({"-s"}).status, 0);  // empty databases: uncertain
  r = home_.run_mail({"classify", mail});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, mail + ": uncertain 0.500000\n");

  struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 64},
      {{"frobnicate"}, 64},
      {{"--no-such-option", "classify"}, 64},
      {{"classify", "--no-such-option"}, 64},
      {{"classify", "--format=xml"}, 64},
      {{"learn", mail}, 64},
      {{"learn", "--junk", "--clean", mail}, 64},
      {{"filter", "--on-error=maybe"}, 64},
      {{"filter", mail}, 64},
      {{"filter", "-", "-"}, 64},
      {{"stats", mail}, 64},
      {{"--lock-timeout=soon", "stats"}, 64},
      {{"classify", mail, missing}, 66},
      {{"learn", "--junk", missing}, 66},
      {{"--version"}, 0},
      {{"--list-commands"}, 0},
      {{"classify", "--help"}, 0},
  };
  for (const auto &c : cases) {
    std::string line;
    for (const std::string &a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    r = home_.run_mail(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
  }
  EXPECT_EQ(home_.run_mail({"--version"}).out, "brenvok-mail 0.2\n");
  EXPECT_EQ(home_.run_mail({"--list-commands"}).out,
            "filter\nclassify\nexplain\nlearn\nforget\ntrain\nrelearn-"
            "model\nstats\ndump\n"
            "load\ncompact\nprune\ncheck\nrepair\nserve\nconfig\n");
  // The sources that can be read are classified all the same.
  r = home_.run_mail({"classify", mail, missing, mail});
  EXPECT_EQ(r.status, 66);
  EXPECT_EQ(r.out,
            mail + ": uncertain 0.500000\n" + mail + ": uncertain 0.500000\n");
}

TEST_F(MailCommandsTest, ReadersGiveUpOnAHeldLockWithStatus75) {
  ASSERT_TRUE(train_with_brenvok(home_));
  // Lives to the end of the test, so every command in the loop meets the held lock. As a local it
  // is destroyed before home_, which its destructor still uses.
  LockHolder learner(home_);
  ASSERT_TRUE(learner.holding());
  std::string mail = fixture("mail/plain.eml");
  // The writer, learn, is among the commands as well as the readers, and the last entry gives the
  // option after the command instead of before it. 75 is EX_TEMPFAIL, which tells the caller to
  // try again.
  for (const auto &args :
       {std::vector<std::string>{"--lock-timeout=0.3", "classify", mail},
        std::vector<std::string>{"--lock-timeout=0.3", "explain", mail},
        std::vector<std::string>{"--lock-timeout=0.3", "stats"},
        std::vector<std::string>{"--lock-timeout=0.3", "learn", "--clean",
                                 mail},
        std::vector<std::string>{"classify", "--lock-timeout=0", mail}}) {
    // The second argument is the command's name, except in the last entry, where it is the timeout
    // option.
    SCOPED_TRACE(args[1]);
    RunOutput r = home_.run_mail(args);
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("busy, try again later"), std::string::npos) << r.err;
  }
}

TEST_F(MailCommandsTest, ReadersShareTheDatabasesWithEachOther) {
  ASSERT_TRUE(train_with_brenvok(home_));
  std::string mail = fixture("mail/plain.eml");
  // Asked first: brenvok itself waits for every lock.
  int want = brenvok_verdict(home_, read_file(mail)).verdict == "junk" ? 0 : 1;
  std::string fifo = home_.path() + "/held-input";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening for reading and writing does not wait for another process, and it keeps a writing end
  // open, so the classify started next sees no end of input yet.
  int hold = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(hold, 0);
  // A classify waiting for its standard input keeps the databases open.
  int pid = home_.start_mail({"classify", "-"}, fifo);
  // Time for the classify to start and open the databases; nothing reports back that it has.
  usleep(200 * 1000);
  // With a timeout of 0, a first reader holding an exclusive lock would make this run exit with
  // 75.
  RunOutput r = home_.run_mail({"--lock-timeout=0", "classify", mail});
  EXPECT_EQ(r.status, want);
  std::string message = read_file(mail);
  ASSERT_EQ(write(hold, message.data(), message.size()),
            static_cast<ssize_t>(message.size()));
  // Ends the classify's input. This has to come before finish(), since the process would otherwise
  // go on waiting for more.
  close(hold);
  RunOutput first = home_.finish(pid);
  // Both runs read the same message, so the outputs differ only in the source's name: the path is
  // cut off and "-" put in its place.
  EXPECT_EQ(first.out, "-" + r.out.substr(mail.size()));
}

TEST_F(MailCommandsTest, ATerminatedLearnerFinishesItsMessageAndExits75) {
  std::vector<std::string> fixtures = fixture_messages();
  std::string mbox;
  // The mailbox is large so that the learner is still at work when the signal reaches it.
  for (int i = 0; i < 4000; i++)
    mbox += kFromLine + batch_message(fixtures, i) + "\n";
  std::string path = write_message(home_, "big.mbox", mbox);
  std::string status = home_.data_dir() + "/status.dat";
  // Reads the running count of learned junk from status.dat; 17 is the length of
  // "junk_learn_count=". It gives 0 as long as the key is not there.
  auto learned = [&]() {
    std::string text = read_file(status);
    size_t at = text.find("junk_learn_count=");
    return at == std::string::npos ? 0 : atoi(text.c_str() + at + 17);
  };
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    // Nothing is unlearned between the signals, so the count grows from round to round and each
    // round is measured against its own start.
    int before = learned();
    int pid = home_.start_mail({"learn", "--junk", path});
    // Waits until at least one more message has been counted, for about 6 seconds of sleep at most
    // (3000 times 2 ms). A signal sent sooner could arrive before anything was learned, and the
    // checks below expect more than 0.
    for (int tries = 0; tries < 3000 && learned() <= before; tries++)
      usleep(2000);
    kill(pid, sig);
    RunOutput r = home_.finish(pid);
    EXPECT_EQ(r.status, 75);
    EXPECT_NE(r.out.find(", interrupted\n"), std::string::npos) << r.out;
    // Checked after finish(), when the learner has exited and no longer holds its locks.
    EXPECT_TRUE(databases_open_cleanly(home_.data_dir()));
    // What it says it learned is what status.dat counts.
    int said = atoi(r.out.c_str() + strlen("learned "));
    // atoi stops at the first character that is no digit, so "learned 37 messages" gives 37. Less
    // than 4000 shows that the signal cut the run short.
    EXPECT_GT(said, 0);
    EXPECT_LT(said, 4000);
    EXPECT_EQ(learned(), before + said);
    RunOutput s = home_.run({"-s"});
    EXPECT_EQ(s.err, "") << "no repair was needed";
  }
}

TEST_F(MailCommandsTest, StatsAndExplainReportTheDatabases) {
  ASSERT_TRUE(train_with_brenvok(home_));
  RunOutput brenvok = home_.run({"-s"});
  auto count = [&](const char *key) {
    std::string line = counter_line(brenvok.out, key);
    return line.substr(line.find(": ") + 2);
  };
  auto size = [&](const char *name) {
    struct stat st;
    stat((home_.data_dir() + "/" + name).c_str(), &st);
    return std::to_string(st.st_size);
  };
  RunOutput r = home_.run_mail({"stats"});
  EXPECT_EQ(r.status, 0);
  std::string want = "junk_learn_count: " + count("junk_learned_num") +
                     "\nclean_learn_count: " + count("nojunk_learned_num") +
                     "\njunk_words_sum: " + count("junk_words") +
                     "\nclean_words_sum: " + count("nojunk_words") + "\n";
  EXPECT_EQ(r.out.substr(0, want.size()), want);
  EXPECT_NE(r.out.find("\njunk.db: "), std::string::npos);
  // A new store has 131,071 buckets, so few records fill a small share.
  EXPECT_NE(r.out.find(" records, " + size("junk.db") +
                       " bytes, 131071 buckets, 0.00 records per bucket\n"
                       "clean.db: "),
            std::string::npos)
      << r.out;
  // The last line tells the QDBM linked, whose files are read directly.
  EXPECT_TRUE(g_str_has_suffix(
      r.out.c_str(),
      (" records, " + size("clean.db") +
       " bytes, 131071 buckets, 0.00 records per bucket\nlookups: QDBM " +
       dpversion + ", files read directly\n")
          .c_str()))
      << r.out;

  std::string junk = std::string(BRENVOK_SOURCE_DIR) + "/samples/junk-1.eml";
  BrenvokVerdict v = brenvok_verdict(home_, read_file(junk));
  r = home_.run_mail({"explain", "--method=designed", junk});
  EXPECT_EQ(r.status, v.verdict == "junk" ? 0 : 1);
  std::istringstream lines(r.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, junk + ": " + v.verdict + " " + v.prob);
  std::getline(lines, line);
  EXPECT_EQ(line.substr(0, 30), "  prob        junk   clean  to");
  int tokens = 0;
  while (std::getline(lines, line)) tokens++;
  EXPECT_EQ(tokens, 15);
  EXPECT_NE(r.out.find("Subject*"), std::string::npos);
}

// Runs brenvok-mail with args, its standard output a pipe that nobody
// reads (as when head or a pager has quit) and its standard error in a
// file. Returns its exit status (-1 when a signal ended it); *err gets
// what it wrote on standard error.
int run_into_a_closed_pipe(const DataHome &home,
                           const std::vector<std::string> &args,
                           std::string *err) {
  std::string err_path = home.path() + "/closed-pipe.err";
  int out[2];
  if (pipe(out) != 0) return -2;
  close(out[0]);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null_in = open("/dev/null", O_RDONLY);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null_in, 0);
    dup2(out[1], 1);
    dup2(err_fd, 2);
    std::string data_home = "XDG_DATA_HOME=" + home.path();
    char *envp[] = {const_cast<char *>(data_home.c_str()), nullptr};
    std::vector<char *> argv = {const_cast<char *>(BRENVOK_MAIL_PROGRAM)};
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execve(BRENVOK_MAIL_PROGRAM, argv.data(), envp);
    _exit(126);
  }
  close(out[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  *err = read_file(err_path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// brenvok-mail dump | head: the reader going away ends the command quietly,
// with 141 as for a program that a broken pipe ends; a learner learns all
// the same.
TEST_F(MailCommandsTest, AReaderOfTheOutputGoingAwayEndsItQuietlyWith141) {
  ASSERT_TRUE(train_with_brenvok(home_));
  std::string mail = fixture("mail/plain.eml");
  std::string mbox;
  for (int i = 0; i < 300; i++)
    mbox += std::string(kFromLine) + "Subject: message " +
            std::to_string(1000 + i) + "\n\nwords " + std::to_string(5000 + i) +
            "\n\n";
  std::string box = write_message(home_, "many.mbox", mbox);
  const std::vector<std::string> commands[] = {
      {"dump"},
      {"stats"},
      {"check"},
      {"classify", mail},
      {"classify", "--format=json", box},
      {"explain", box},
      {"-v", "learn", "--junk", box},
  };
  for (const auto &args : commands) {
    SCOPED_TRACE(args[0] == "-v" ? args[1] : args[0]);
    std::string err;
    EXPECT_EQ(run_into_a_closed_pipe(home_, args, &err), 141);
    EXPECT_EQ(err, "");
  }
  // learn went on to the end: all of it is there to forget.
  RunOutput s = home_.run_mail({"forget", box});
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.out, "forgot 300 messages (300 junk, 0 clean), 0 failed\n");
  // Nothing to write is no failure.
  std::string err;
  EXPECT_EQ(run_into_a_closed_pipe(home_, {"-q", "learn", "--junk", box}, &err),
            0);
  EXPECT_EQ(err, "");
}

}  // namespace
