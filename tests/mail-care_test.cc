// The care of the learned data through the built brenvok-mail: dump and
// load, compact and prune, check and repair, the ledger of learned messages
// and training on errors. Stores live in <home>/Brenvok, so that brenvok
// itself can be run on them too.
#include <depot.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kvs/depot-testutil.h"
#include "util/testutil.h"

namespace {

// Drives the built programs as child processes on stores in a temporary directory and compares
// exit codes, output and the files left behind. spawn starts a child and wait_for collects it into
// an Outcome; the fixture's mail and brenvok join the two for one run at a time. Generated junk
// and clean messages are learned first, then a test changes the store and compares text dumps,
// which show the learned counts of a whole store. Tests that need a writer killed or two running
// at once call spawn and wait_for themselves.
struct Outcome {
  std::string out, err;
  int status = -1;
};

// Runs program with args, XDG_DATA_HOME=home, standard input from
// stdin_path (or /dev/null), waiting for it.
pid_t spawn(const char *program, const std::vector<std::string> &args,
            const std::string &home, const std::string &out,
            const std::string &err, const std::string &stdin_path = "") {
  // The array borrows the strings of program and args, which outlive the fork. It and the
  // environment are built before the fork, leaving the child little more to do than open files and
  // exec.
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program));
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  char **envp = g_get_environ();
  envp = g_environ_setenv(envp, "XDG_DATA_HOME", home.c_str(), TRUE);
  // FALSE keeps options already set by whoever runs the tests. The separate exit codes 86 and 87
  // let a sanitizer report stand apart from the program's own codes.
  envp = g_environ_setenv(envp, "ASAN_OPTIONS", "abort_on_error=0:exitcode=86",
                          FALSE);
  envp = g_environ_setenv(envp, "UBSAN_OPTIONS", "halt_on_error=1:exitcode=87",
                          FALSE);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int in =
        open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    execve(argv[0], argv.data(), envp);
    // Reached when execve fails. _exit ends the child without running the test program's exit
    // handlers, and the parent sees status 126.
    _exit(126);
  }
  // The child has its own copy of the environment since the fork, so the parent can free this one
  // at once.
  g_strfreev(envp);
  return pid;
}

// Reads the output files after waitpid has returned, so they hold all that the child wrote. The
// paths must be those given to spawn.
Outcome wait_for(pid_t pid, const std::string &out, const std::string &err) {
  Outcome r;
  int ws = 0;
  waitpid(pid, &ws, 0);
  // A normal exit gives its code, 0 or above; death by a signal gives the negated number, so
  // SIGKILL shows as -9 and cannot be mistaken for an exit code.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

// A message with a subject and a body made of words.
std::string message(const std::string &subject, const std::string &body,
                    const std::string &from = "someone@example.com") {
  // The Message-ID is derived from the body alone, so building the same body again in one test run
  // gives the same ID. Tests that learn, forget or relearn a message rely on getting identical
  // text back.
  return "From: " + from + "\nTo: me@example.org\nSubject: " + subject +
         "\nMessage-ID: <" + std::to_string(std::hash<std::string>{}(body)) +
         "@example.com>\n\n" + body + "\n";
}

// Puts a "From " separator line before each message and an empty line after it, as the mbox format
// expects. The date is fixed, so equal messages give equal files.
std::string mbox_of(const std::vector<std::string> &messages) {
  std::string out;
  for (const std::string &m : messages)
    out += "From sender@example.com Mon Dec 21 10:00:00 2026\n" + m + "\n";
  return out;
}

// Junk and clean messages with shared and distinct words, some tokens met
// only once, some with tabs or 8-bit bytes.
std::vector<std::string> junk_messages(int n, int seed = 0) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    // Numbers of different seeds stay apart while n is at most 1000: seed 0 with 12 messages gives
    // 0 to 11, seed 7 with 4 gives 7000 to 7003. Message i does not depend on n, so
    // junk_messages(1)[0] equals the first of junk_messages(12).
    std::string k = std::to_string(seed * 1000 + i);
    out.push_back(message("Cheap offer " + k,
                          "buy cheap pills now winner prize offer click here "
                          "unique" +
                              k +
                              " money money free caf\xc3\xa9 "
                              "http://spam" +
                              std::to_string(i % 3) + ".example/x"));
  }
  return out;
}

// Numbered like the junk messages. The word "offer" occurs in both kinds, which gives the store a
// token with counts on both sides, while review<k> belongs to a single message.
std::vector<std::string> clean_messages(int n, int seed = 0) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    std::string k = std::to_string(seed * 1000 + i);
    out.push_back(message("Meeting notes " + k,
                          "the project meeting agenda for tuesday minutes "
                          "attached review" +
                              k +
                              " thanks regards team "
                              "offer of help",
                          "colleague@example.org"));
  }
  return out;
}

// Each test gets a new fixture object and with it a new temporary directory, so a test starts
// without a store until it learns or loads something.
class MailCareTest : public testing::Test {
 protected:
  std::string file(const std::string &name) const { return tmp_.file(name); }
  std::string home() const { return tmp_.file("home"); }
  std::string data() const { return home() + "/Brenvok"; }
  std::string data_file(const std::string &name) const {
    return data() + "/" + name;
  }

  // Replaces a file of the same name, which lets a loop reuse one path. The text goes in with its
  // length, so its bytes are written as they are.
  std::string write(const std::string &name, const std::string &text) {
    std::string path = file(name);
    EXPECT_TRUE(
        g_file_set_contents(path.c_str(), text.data(), text.size(), nullptr));
    return path;
  }

  // brenvok-mail with the store in <home>/Brenvok (or dir) and args.
  Outcome mail(const std::vector<std::string> &args,
               const std::string &dir = "",
               const std::string &stdin_path = "") {
    // The store directory goes in front of the subcommand and its arguments. An empty dir stands
    // for the fixture's own store.
    std::vector<std::string> all = {"-D", dir.empty() ? data() : dir};
    all.insert(all.end(), args.begin(), args.end());
    // Every call reuses these two names, so runs made through this helper must follow one another;
    // a process running beside them needs output files of its own.
    std::string out = file(".out"), err = file(".err");
    return wait_for(
        spawn(BRENVOK_MAIL_PROGRAM, all, home(), out, err, stdin_path), out,
        err);
  }
  // Passes no store directory: the program is led to its data by h as XDG_DATA_HOME, which is why
  // stores meant for it end in "/Brenvok".
  Outcome brenvok(const std::vector<std::string> &args, const std::string &h) {
    std::string out = file(".out"), err = file(".err");
    return wait_for(spawn(BRENVOK_PROGRAM, args, h, out, err), out, err);
  }

  // Learns a small mixed store and returns its fixture paths.
  void learn_store() {
    // Ends with 12 messages learned as junk and 15 + 8 = 23 as clean. A failed ASSERT here leaves
    // this helper but not the calling test.
    junk_ = write("junk.mbox", mbox_of(junk_messages(12)));
    clean_ = write("clean.mbox", mbox_of(clean_messages(15)));
    ASSERT_EQ(mail({"-q", "learn", "--junk", junk_}).status, 0);
    ASSERT_EQ(mail({"-q", "learn", "--clean", clean_}).status, 0);
    // brenvok's own message fixtures too, learned as files.
    std::vector<std::string> fixtures = {"-q", "learn", "--clean"};
    for (const char *f : {"alternative.eml", "attachments.eml", "base64.eml",
                          "html-only.eml", "iso-2022-jp.eml", "plain.eml",
                          "quoted-printable.eml", "shift_jis.eml"})
      fixtures.push_back(std::string(BRENVOK_TEST_DATA) + "/mail/" + f);
    ASSERT_EQ(mail(fixtures).status, 0);
  }

  // Every message fixture of the tests, to classify.
  std::vector<std::string> test_set() {
    // Seed 7 makes four junk and four clean messages whose numbered words were never learned. The
    // paths of the learned mailboxes are set by learn_store, which has to run first.
    std::string extra = write("test.mbox", mbox_of(junk_messages(4, 7)) +
                                               mbox_of(clean_messages(4, 7)));
    return {junk_, clean_, extra, std::string(BRENVOK_TEST_DATA) + "/mail",
            std::string(BRENVOK_SAMPLES)};
  }

  std::string dump() {
    // A failed dump is recorded but its output still returned, so the caller goes on to its own
    // comparison.
    Outcome r = mail({"dump"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  ScopedTempDir tmp_;
  std::string junk_, clean_;
};

// A dump without the model's cell lines: the counts, and what the model
// says it learned.
std::string without_cells(const std::string &d) {
  std::string out;
  std::istringstream in(d);
  std::string line;
  while (std::getline(in, line))
    if (!line.starts_with(".cell\t")) out += line + "\n";
  return out;
}

// The token lines of a dump by token text, and its status line.
std::map<std::string, std::pair<long, long>> token_lines(const std::string &d,
                                                         std::string *status) {
  std::map<std::string, std::pair<long, long>> out;
  std::istringstream in(d);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with(".model\t") || line.starts_with(".cell\t")) continue;
    if (line.rfind(".status\t", 0) == 0) {
      *status = line;
      continue;
    }
    size_t b = line.rfind('\t'), a = line.rfind('\t', b - 1);
    out[line.substr(0, a)] = {std::stol(line.substr(a + 1, b - a - 1)),
                              std::stol(line.substr(b + 1))};
  }
  return out;
}

TEST_F(MailCareTest, DumpThenReplaceIntoAnEmptyDirectoryReproducesTheStore) {
  learn_store();
  std::string before = dump();
  // The model comes along: its counts after the status line, and its
  // cells after the tokens.
  EXPECT_EQ(
      before.rfind("# brenvok-dump 2\n.status\tversion=1\tjunk_words_sum=", 0),
      0u)
      << before.substr(0, 200);
  EXPECT_NE(before.find("\n.model\tformat=1\ttable_bits=20\tfeatures=1\t"
                        "junk_learned=12\tclean_learned=23\n"),
            std::string::npos)
      << before.substr(0, 400);
  EXPECT_NE(before.find("\n.cell\t"), std::string::npos);
  std::string path = file("store.dump");
  Outcome r = mail({"dump", "-o", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path), before);

  std::string other_home = file("other");
  std::string other = other_home + "/Brenvok";
  r = mail({"load", "--replace", path}, other);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nloaded the model: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" buckets, 12 junk and 23 clean messages learned\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(other + "/status.dat"),
            read_file(data_file("status.dat")));
  // The model file comes back byte for byte.
  EXPECT_EQ(read_file(other + "/logistic.model"),
            read_file(data_file("logistic.model")));
  r = mail({"dump"}, other);
  EXPECT_EQ(r.out, before);

  // Both stores classify the whole test set alike, in both programs.
  std::vector<std::string> args = {"classify"};
  for (const std::string &s : test_set()) args.push_back(s);
  Outcome a = mail(args), b = mail(args, other);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.out, b.out);
  args.insert(args.begin() + 1, "--method=logistic");
  Outcome la = mail(args), lb = mail(args, other);
  EXPECT_EQ(la.out, lb.out);
  EXPECT_NE(la.out, a.out);
  EXPECT_GT(std::count(a.out.begin(), a.out.end(), '\n'), 40);
  EXPECT_NE(a.out.find(": junk "), std::string::npos);
  EXPECT_NE(a.out.find(": clean "), std::string::npos);
  std::vector<std::string> files;
  for (const char *f :
       {"junk-1.eml", "clean-2.eml", "unknown-junk.eml", "unknown-clean.eml"})
    files.push_back(std::string(BRENVOK_SAMPLES) + "/" + f);
  Outcome da = brenvok(files, home()), db = brenvok(files, other_home);
  EXPECT_EQ(da.status, db.status);
  EXPECT_EQ(da.out, db.out);

  // From standard input as well, into a third directory.
  std::string third = file("third/Brenvok");
  r = mail({"load"}, third, path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mail({"dump"}, third).out, before);
}

TEST_F(MailCareTest, MergeOfItsOwnDumpDoublesEveryCount) {
  learn_store();
  std::string before = dump();
  std::string path = write("store.dump", before);
  std::string model = read_file(data_file("logistic.model"));
  Outcome r = mail({"load", "--merge", path});
  ASSERT_EQ(r.status, 0) << r.err;
  // The model is the store's own: weights cannot be added up.
  EXPECT_NE(r.out.find(
                "\nthe dump's model was not merged: the store keeps its own\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(data_file("logistic.model")), model);
  std::string status_before, status_after;
  auto a = token_lines(before, &status_before);
  auto b = token_lines(dump(), &status_after);
  ASSERT_EQ(a.size(), b.size());
  for (const auto &[token, counts] : a) {
    EXPECT_EQ(b[token].first, 2 * counts.first) << token;
    EXPECT_EQ(b[token].second, 2 * counts.second) << token;
  }
  // Every counter of the status line doubles too.
  std::istringstream sa(status_before), sb(status_after);
  std::string fa, fb;
  while (std::getline(sa, fa, '\t') && std::getline(sb, fb, '\t')) {
    if (fa.rfind("version", 0) == 0 || fa == ".status") continue;
    size_t eq = fa.find('=');
    EXPECT_EQ(std::stol(fb.substr(eq + 1)), 2 * std::stol(fa.substr(eq + 1)))
        << fa;
  }
  EXPECT_EQ(mail({"check"}).status, 0);
}

TEST_F(MailCareTest,
       MalformedDumpLinesAreRejectedWithTheirLineAndChangeNothing) {
  learn_store();
  std::string good = dump();
  // Each bad line goes in as line 4, before the first token (after the
  // header, the status line and the model's line).
  size_t fourth = good.find('\n', good.find('\n', good.find('\n') + 1) + 1) + 1;
  static const struct {
    const char *line;
    const char *message;
  } cases[] = {
      {"token\t1\n", "found 2 fields"},
      {"token\t1\t2\t3\n", "found 4 fields"},
      {"token\t-1\t0\n", "junk negative count \"-1\""},
      {"token\t0\t-7\n", "clean negative count \"-7\""},
      {"token\t2147483648\t0\n", "is beyond 2147483647"},
      {"token\t99999999999999999999\t0\n", "is beyond 2147483647"},
      {"token\tmany\t0\n", "is not a number"},
      {"token\t1.5\t0\n", "is not a number"},
      {"tok\\qen\t1\t0\n", "unknown escape"},
      {"tok\\x4g\t1\t0\n", "two hex digits"},
      {"tok\x01en\t1\t0\n", "unescaped control byte"},
      {"tok\xe9n\t1\t0\n", "not UTF-8"},
      {".status\tversion=1\n", "a second .status line"},
      {".model\tformat=1\n", "a second .model line"},
  };
  const std::string files[] = {"junk.db", "clean.db", "status.dat",
                               "logistic.model"};
  std::map<std::string, std::string> before;
  for (const std::string &f : files) before[f] = read_file(data_file(f));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    std::string text = good.substr(0, fourth) + c.line + good.substr(fourth);
    std::string path = write("bad.dump", text);
    for (const char *mode : {"--merge", "--replace"}) {
      Outcome r = mail({"load", mode, path});
      EXPECT_EQ(r.status, 65);
      EXPECT_EQ(r.err.rfind("brenvok-mail load: " + path + ":4: ", 0), 0u)
          << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("nothing was changed\n"), std::string::npos);
      for (const std::string &f : files)
        EXPECT_EQ(read_file(data_file(f)), before[f]) << f;
    }
  }
  // A duplicate deep in the file names both lines.
  std::string tokens = without_cells(good);
  std::string dup =
      tokens + tokens.substr(tokens.rfind('\n', tokens.size() - 2) + 1);
  Outcome r = mail({"load", "--replace", write("dup.dump", dup)});
  EXPECT_EQ(r.status, 65);
  int lines = std::count(tokens.begin(), tokens.end(), '\n');
  EXPECT_NE(r.err.find(":" + std::to_string(lines + 1) +
                       ": token given twice (first on line " +
                       std::to_string(lines) + ")"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(mail({"dump"}).out, good);
  // Without --merge or --replace a store that holds tokens is left alone.
  r = mail({"load", write("good.dump", good)});
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(mail({"dump"}).out, good);
}

TEST_F(MailCareTest, CompactAndPruneKeepWhatTheyDoNotRemove) {
  learn_store();
  std::vector<std::string> classify = {"classify"};
  for (const std::string &s : test_set()) classify.push_back(s);
  std::string before = dump();
  std::string verdicts = mail(classify).out;

  Outcome r = mail({"compact"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("before: junk.db: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("after:  clean.db: "), std::string::npos) << r.out;
  // Compacting may change the size of the files but not a single count, so the dump and all
  // verdicts must stay the same.
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(mail(classify).out, verdicts);
  EXPECT_EQ(mail({"check"}).status, 0);

  // explain --all gives every token's probability.
  auto token_probs = [&](const std::string &source) {
    std::map<std::string, std::string> probs;
    std::istringstream in(mail({"explain", "--all", source}).out);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string prob, j, c, token;
      // Lines that do not start with a number holding a decimal point are passed over. The key
      // joins the token with both counts, so a later lookup matches just those tokens whose counts
      // are unchanged.
      if (fields >> prob >> j >> c >> token &&
          prob.find('.') != std::string::npos)
        probs[token + " " + j + " " + c] = prob;
    }
    return probs;
  };
  std::string sample = std::string(BRENVOK_SAMPLES) + "/unknown-junk.eml";
  auto probs_before = token_probs(sample);
  // With nothing here the comparison at the end would have no token to look at and pass.
  ASSERT_FALSE(probs_before.empty());

  r = mail({"prune", "--max-count=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("pruned "), std::string::npos) << r.out;
  std::string status_before, status_after;
  auto kept = token_lines(before, &status_before);
  long junk_gone = 0, clean_gone = 0;
  for (auto it = kept.begin(); it != kept.end();) {
    // Works out the expected result from the old dump: counts 1 and 0 add up to 1 and go, counts 1
    // and 1 add up to 2 and stay.
    if (it->second.first + it->second.second <= 1) {
      junk_gone += it->second.first;
      clean_gone += it->second.second;
      // erase returns the next entry, so this branch must not advance the iterator again.
      it = kept.erase(it);
    } else {
      ++it;
    }
  }
  // Makes sure the store held something to prune; otherwise the comparison would hold without any
  // work done.
  ASSERT_GT(junk_gone + clean_gone, 0);
  auto after = token_lines(dump(), &status_after);
  EXPECT_EQ(after, kept);  // every token left keeps its counts exactly
  // Since check rejects word totals that disagree with the databases, prune must have lowered them
  // by the counts it removed.
  Outcome check = mail({"check"});
  EXPECT_EQ(check.status, 0) << check.out;
  // A token whose counts stayed leans the same way as before.
  for (const auto &[key, prob] : token_probs(sample)) {
    if (!probs_before.count(key)) continue;
    double a = g_ascii_strtod(probs_before[key].c_str(), nullptr);
    double b = g_ascii_strtod(prob.c_str(), nullptr);
    // Smaller totals shift the probabilities, so their exact values may differ. Comparing both
    // above and below 0.5 also makes a token that sat at exactly 0.5 stay there.
    EXPECT_EQ(a > 0.5, b > 0.5) << key;
    EXPECT_EQ(a < 0.5, b < 0.5) << key;
  }
}

// Puts a 5-byte value under key in a database file.
void plant_value(const std::string &db, const char *key, const char *value) {
  DEPOT *d = dpopen(db.c_str(), DP_OWRITER, 0);
  ASSERT_NE(d, nullptr);
  // A length of -1 makes the library measure the string, so "12345" is stored as 5 bytes without
  // its terminating zero. An existing record of that key is overwritten.
  dpput(d, key, -1, value, -1, DP_DOVER);
  dpclose(d);
}

TEST_F(MailCareTest, CheckFindsEachPlantedFault) {
  learn_store();
  Outcome r = mail({"check"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(
      r.out.find("status.dat: the word totals agree with the databases\n"),
      std::string::npos);

  static const struct {
    const char *fault;
    int status;
    const char *report;  // expected in stdout, or stderr for 74
  } cases[] = {
      {"value", 65,
       "junk.db: record \"planted\" holds 5 bytes, not a 4-byte count\n"},
      {"total", 65, "status.dat: clean_words_sum is "},
      {"cut", 74, "clean.db: broken database file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fault);
    std::string keep = write("keep", "");
    ASSERT_EQ(mail({"dump", "-o", keep}).status, 0);
    std::string fault = c.fault;
    if (fault == "value") {
      plant_value(data_file("junk.db"), "planted", "12345");
    } else if (fault == "total") {
      std::string s = read_file(data_file("status.dat"));
      size_t at = s.find("clean_words_sum=") + 16;
      s.insert(at, "1");
      write("status", s);
      ASSERT_EQ(rename(file("status").c_str(), data_file("status.dat").c_str()),
                0);
    } else {
      std::string db = read_file(data_file("clean.db"));
      ASSERT_EQ(truncate(data_file("clean.db").c_str(), db.size() * 2 / 3), 0);
    }
    r = mail({"check"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE((c.status == 74 ? r.err : r.out).find(c.report),
              std::string::npos)
        << r.out << r.err;
    // Put the store back as it was; a broken file is repaired first. The
    // records it lost leave totals that repair tells of as check does.
    if (c.status == 74) {
      Outcome repaired = mail({"repair"});
      EXPECT_NE(repaired.out.find("clean.db: repaired; "), std::string::npos)
          << repaired.out << repaired.err;
      EXPECT_EQ(repaired.status, mail({"check"}).status) << repaired.out;
    }
    ASSERT_EQ(mail({"load", "--replace", keep}).status, 0);
    ASSERT_EQ(mail({"check"}).status, 0);
  }
}

// Writes an mbox of n junk messages, each with fresh words.
std::string many_messages(int n) {
  std::vector<std::string> m;
  for (int i = 0; i < n; i++) {
    std::string body;
    // 200 words that occur in no other message: message 3 holds w3x0 to w3x199. The 3000 messages
    // of the repair test thus bring 600,000 new tokens, which keeps a learner busy adding records.
    for (int w = 0; w < 200; w++)
      body += "w" + std::to_string(i) + "x" + std::to_string(w) + " ";
    m.push_back(message("bulk " + std::to_string(i), body));
  }
  return mbox_of(m);
}

// A store loaded from a small dump gets QDBM's small bucket count; learning
// a message of 20,000 fresh words into it passes two records per bucket,
// and the run ends by rebuilding that database (and only that one) with
// buckets for its records, keeping every count.
TEST_F(MailCareTest, LearningPastTwoRecordsPerBucketRebuildsThatDatabase) {
  std::string small = write("small.dump", std::string("# brenvok-dump 1\n") +
                                              ".status\tversion=1\t"
                                              "junk_words_sum=1\t"
                                              "junk_learn_count=1\t"
                                              "clean_words_sum=1\t"
                                              "clean_learn_count=1\n"
                                              "a\t1\t1\n");
  ASSERT_EQ(mail({"load", small}).status, 0);
  auto buckets = [&](const char *db) {
    std::string out = mail({"stats"}).out;
    size_t at = out.find(std::string(db) + ": ");
    size_t end = out.find(" buckets", at);
    size_t start = out.rfind(", ", end) + 2;
    return std::stol(out.substr(start, end - start));
  };
  ASSERT_EQ(buckets("junk.db"), 8191);
  std::string body;
  for (int w = 0; w < 20000; w++) body += "fresh" + std::to_string(w) + " ";
  std::string big = write("big.eml", message("many words", body));
  Outcome r = mail({"-v", "learn", "--junk", big});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" records in 8191 buckets, rebuilt with "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("junk.db: "), r.out.find("\n") + 1) << r.out;
  EXPECT_EQ(r.out.find("clean.db:"), std::string::npos) << r.out;
  long grown = buckets("junk.db");
  EXPECT_GE(grown, 2 * 20000);
  EXPECT_EQ(buckets("clean.db"), 8191);
  EXPECT_EQ(mail({"check"}).status, 0);
  std::string dumped = dump();
  EXPECT_NE(dumped.find("\nfresh19999\t1\t0\n"), std::string::npos);
  // Learning more that stays below the bound rebuilds nothing.
  r = mail({"-v", "learn", "--junk", write("more.eml", message("m", "x y"))});
  EXPECT_EQ(r.out.find("rebuilt"), std::string::npos) << r.out;
  EXPECT_EQ(buckets("junk.db"), grown);

  // brenvok's learning ends the same way, and says nothing of it.
  std::string clean_body;
  for (int w = 0; w < 20000; w++)
    clean_body += "kind" + std::to_string(w) + " ";
  r = brenvok({"-c", write("kind.eml", message("kind words", clean_body))},
              home());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_GE(buckets("clean.db"), 2 * 20000);
  EXPECT_EQ(buckets("junk.db"), grown);
  EXPECT_EQ(mail({"check"}).status, 0);
}

TEST_F(MailCareTest, RepairRecoversADatabaseLeftBrokenByAKilledWriter) {
  std::string big = write("big.mbox", many_messages(3000));
  ASSERT_EQ(mail({"-q", "learn", "--clean",
                  write("one", message("hi", "hello there"))})
                .status,
            0);
  // Kill a learner while it writes a batch into the databases (junk.db
  // grows while status.dat stays as it was): between batches it writes
  // nothing and its files are whole. Try again in the rare case the kill
  // landed just after the batch.
  Outcome check;
  for (int attempt = 0; attempt < 5; attempt++) {
    std::string out = file(".kout"), err = file(".kerr");
    pid_t pid =
        spawn(BRENVOK_MAIL_PROGRAM,
              {"-D", data(), "-q", "learn", "--junk", big}, home(), out, err);
    // A loaded machine (the sanitizer build) may take long over it.
    std::string last_status;
    long long last_size = -1;
    for (int i = 0; i < 600000; i++) {
      usleep(100);
      std::string st = read_file(data_file("status.dat"));
      struct stat info;
      long long size =
          stat(data_file("junk.db").c_str(), &info) == 0 ? info.st_size : -1;
      size_t at = st.find("junk_learn_count=");
      bool learning = at != std::string::npos &&
                      atoi(st.c_str() + at + 17) >= 100 + 100 * attempt;
      if (learning && st == last_status && last_size >= 0 && size > last_size)
        break;
      last_status = st;
      last_size = size;
    }
    kill(pid, SIGKILL);
    wait_for(pid, out, err);
    check = mail({"check"});
    if (check.status == 74) break;
  }
  ASSERT_EQ(check.status, 74) << check.out << check.err;
  EXPECT_NE(check.err.find(
                "junk.db: broken database file; run \"brenvok-mail repair\""),
            std::string::npos)
      << check.err;

  std::string broken = read_file(data_file("junk.db"));
  Outcome r = mail({"repair"});
  EXPECT_NE(
      r.out.find(
          "junk.db: repaired; the broken file is kept as junk.db.broken\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("clean.db: not broken\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(data_file("junk.db.broken")), broken);
  // The batch cut off by the kill may leave the word totals behind the
  // records: repair then says so as check does, with its status.
  Outcome after = mail({"check"});
  ASSERT_NE(after.status, 74) << after.err;
  EXPECT_EQ(r.status, after.status) << r.out << r.err;
  if (after.status != 0) {
    EXPECT_NE(r.out.find(after.out), std::string::npos) << r.out;
  }
  r = mail({"repair", "--fix-status"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = mail({"check"});
  EXPECT_EQ(r.status, 0) << r.out;
  // What was synced before the kill is still there: at least the first
  // hundred messages' words.
  Outcome stats = mail({"stats"});
  EXPECT_NE(stats.out.find("junk.db: "), std::string::npos);
  std::string st = read_file(data_file("status.dat"));
  EXPECT_GE(atoi(st.c_str() + st.find("junk_words_sum=") + 15), 100 * 200);
}

// The number after "key=" in a status.dat.
std::string field(const std::string &status, const std::string &key) {
  size_t at = status.find(key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 1;
  return status.substr(at, status.find('\n', at) - at);
}

// A junk.db whose header opens but whose records are garbage in the middle
// is broken for check and dump, and so for repair: it repairs it, and is
// done only when check agrees.
TEST_F(MailCareTest, RepairMendsWhatCheckCallsBroken) {
  learn_store();
  overwrite_middle_of_records(data_file("junk.db"));
  std::string garbage = read_file(data_file("junk.db"));
  Outcome check = mail({"check"});
  ASSERT_EQ(check.status, 74) << check.out << check.err;
  EXPECT_EQ(check.err.rfind("brenvok-mail check: ", 0), 0u) << check.err;
  EXPECT_TRUE(g_str_has_suffix(check.err.c_str(),
                               "/Brenvok/junk.db: cannot be read to its end\n"))
      << check.err;
  EXPECT_EQ(mail({"dump"}).status, 74);

  // What dprepair salvages reads to its end; the records lost with the
  // garbage leave the junk total behind (and a salvaged record may hold
  // garbage): repair says what check says, with its status.
  Outcome r = mail({"repair"});
  EXPECT_EQ(r.status, 65) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("junk.db: repaired; the broken file is kept as "
                        "junk.db.broken\nclean.db: not broken\nseen.db: not "
                        "broken\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("status.dat: junk_words_sum is "), std::string::npos)
      << r.out;
  EXPECT_TRUE(g_str_has_suffix(r.out.c_str(),
                               " fault(s) found; \"brenvok-mail repair "
                               "--fix-status\" mends them\n"))
      << r.out;
  EXPECT_EQ(read_file(data_file("junk.db.broken")), garbage);
  check = mail({"check"});
  EXPECT_EQ(check.status, 65);
  EXPECT_NE(r.out.find(check.out), std::string::npos) << check.out;
  EXPECT_NE(mail({"dump"}).status, 74);

  r = mail({"repair", "--fix-status"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("junk.db: not broken\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("status.dat: junk_words_sum "), std::string::npos)
      << r.out;
  check = mail({"check"});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(brenvok({"-s"}, home()).status, 0);
}

// A status.dat that cannot be read is no store of counters to keep:
// repair --fix-status makes it anew, the word totals from the databases and
// the message counts from the ledger, which here saw every message learned,
// so that it comes back as it was.
TEST_F(MailCareTest, RepairFixStatusRebuildsAStatusFileThatCannotBeRead) {
  learn_store();
  const std::string status = data_file("status.dat");
  // As the program names it: the data directory made canonical.
  gchar *canonical = g_canonicalize_filename(status.c_str(), nullptr);
  const std::string shown = canonical;
  g_free(canonical);
  const std::string before = read_file(status);
  ASSERT_TRUE(
      g_file_set_contents(status.c_str(), "\xff\xfe\0garbage", 10, nullptr));
  Outcome r = mail({"check"});
  EXPECT_EQ(r.status, 65);
  EXPECT_EQ(r.out.rfind("status.dat: not a status file: it holds binary "
                        "data\n",
                        0),
            0u)
      << r.out;
  r = mail({"learn", "--junk", write("new.eml", message("new", "fresh"))});
  EXPECT_EQ(r.status, 74);
  EXPECT_EQ(r.err, "brenvok-mail: " + shown +
                       " cannot be read: not a status file: it holds binary "
                       "data\n");

  r = mail({"repair", "--fix-status"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "junk.db: not broken\nclean.db: not broken\nseen.db: not "
            "broken\nstatus.dat: rebuilt, as it could not be read (not a "
            "status file: it holds binary data): junk_words_sum " +
                field(before, "junk_words_sum") + " and clean_words_sum " +
                field(before, "clean_words_sum") +
                " from the databases, junk_learn_count 12 and "
                "clean_learn_count 23 from the messages seen.db holds\n");
  EXPECT_EQ(read_file(status), before);
  EXPECT_EQ(mail({"check"}).status, 0);

  // A directory in its way is not replaced, and repair says so.
  ASSERT_EQ(unlink(status.c_str()), 0);
  ASSERT_EQ(mkdir(status.c_str(), 0700), 0);
  write("keep", "");
  ASSERT_EQ(rename(file("keep").c_str(), (status + "/keep").c_str()), 0);
  r = mail({"check"});
  EXPECT_EQ(r.status, 74);
  EXPECT_EQ(r.err, "brenvok-mail check: " + shown +
                       " cannot be read: Is a directory\n");
  r = mail({"repair", "--fix-status"});
  EXPECT_EQ(r.status, 74);
  EXPECT_EQ(r.err, "brenvok-mail repair: " + shown +
                       ": rename: Is a directory; status.dat was not "
                       "rebuilt\n");
  EXPECT_TRUE(g_file_test(status.c_str(), G_FILE_TEST_IS_DIR));
}

TEST_F(MailCareTest, LedgerCountsEachMessageOnce) {
  std::string box = write("box.mbox", mbox_of(junk_messages(10)));
  Outcome r = mail({"learn", "--junk", box});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "learned 10 messages as junk, 0 failed\n");
  std::string once = dump();
  r = mail({"learn", "--junk", box});
  // Skipping all ten messages is a success, not an error, and the unchanged dump below shows that
  // nothing was counted twice.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "learned 0 messages as junk, 10 skipped (already learned as junk), "
            "0 failed\n");
  EXPECT_EQ(dump(), once);
  // --force counts it again.
  r = mail({"learn", "--junk", "--force", box});
  EXPECT_EQ(r.out, "learned 10 messages as junk, 0 failed\n");
  EXPECT_NE(dump(), once);
}

TEST_F(MailCareTest, AReaderThatGoesAwayDoesNotBreakALearner) {
  std::string box = write("pipe.mbox", mbox_of(junk_messages(300)));
  // head reads one line of the learner's -v output and leaves.
  std::string command = std::string("'") + BRENVOK_MAIL_PROGRAM + "' -D '" +
                        data() + "' -v learn --junk '" + box +
                        "' 2>/dev/null | head -1 >/dev/null";
  // A pipeline gives the status of its last command, here head, so 0 says nothing about the
  // learner. What the learner did is judged from the store below.
  ASSERT_EQ(system(command.c_str()), 0);
  Outcome check = mail({"check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  std::string st = read_file(data_file("status.dat"));
  // All 300 messages must be counted although nobody read the output after its first line.
  EXPECT_NE(st.find("junk_learn_count=300\n"), std::string::npos) << st;
}

TEST_F(MailCareTest, ReplacingTheStoreEmptiesTheLedger) {
  std::string box = write("box.mbox", mbox_of(junk_messages(3)));
  ASSERT_EQ(mail({"-q", "learn", "--junk", box}).status, 0);
  std::string empty =
      write("empty.dump",
            "# brenvok-dump 1\n.status\tversion=1\tjunk_words_sum=0\t"
            "junk_learn_count=0\tclean_words_sum=0\tclean_learn_count=0\n");
  auto model_line = [&] {
    std::string out = mail({"stats"}).out;
    size_t at = out.find("logistic.model: ");
    return at == std::string::npos ? out
                                   : out.substr(at, out.find('\n', at) - at);
  };
  ASSERT_EQ(model_line(), "logistic.model: learned 3 junk, 0 clean");
  Outcome r = mail({"load", "--replace", empty});
  ASSERT_EQ(r.status, 0) << r.err;
  // A dump without a model leaves one that learned nothing.
  EXPECT_EQ(model_line(), "logistic.model: learned 0 junk, 0 clean");
  // The messages are learned again: the new store never counted them.
  r = mail({"learn", "--junk", box});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "learned 3 messages as junk, 0 failed\n");
  EXPECT_EQ(mail({"check"}).status, 0);
  EXPECT_EQ(model_line(), "logistic.model: learned 3 junk, 0 clean");
}

TEST_F(MailCareTest, JunkThenCleanLeavesItCountedOnlyAsClean) {
  std::string box = write("box.mbox", mbox_of(clean_messages(6)));
  ASSERT_EQ(mail({"-q", "learn", "--junk", box}).status, 0);
  Outcome r = mail({"-v", "learn", "--clean", box});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(box + ":1: moved from junk (learned "),
            std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find(
          "learned 6 messages as clean, 6 of them moved from junk, 0 failed\n"),
      std::string::npos)
      << r.out;
  // Exactly the store of learning them as clean alone.
  std::string other = file("other/Brenvok");
  ASSERT_EQ(mail({"-q", "learn", "--clean", box}, other).status, 0);
  EXPECT_EQ(without_cells(dump()), without_cells(mail({"dump"}, other).out));
  EXPECT_EQ(mail({"check"}).status, 0);
}

TEST_F(MailCareTest, ForgetRestoresTheCountsOfBefore) {
  learn_store();
  std::string before = dump();
  std::string more = write("more.mbox", mbox_of(junk_messages(5, 3)));
  ASSERT_EQ(mail({"-q", "learn", "--junk", more}).status, 0);
  ASSERT_NE(dump(), before);
  // One message of the store, given as a file of its own, goes too.
  std::string first = write("first.eml", junk_messages(1)[0]);
  Outcome r = mail({"forget", more, first});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "forgot 6 messages (6 junk, 0 clean), 0 failed\n");
  ASSERT_EQ(mail({"-q", "learn", "--junk", first}).status, 0);
  // The counts come back exactly; the model's weights, learned in another
  // order, only near where they were.
  EXPECT_EQ(without_cells(dump()), without_cells(before));
  r = mail({"forget", more});
  EXPECT_EQ(r.out,
            "forgot 0 messages (0 junk, 0 clean), 5 skipped (not in the "
            "ledger), 0 failed\n");
}

TEST_F(MailCareTest, TwoLearnersOnTheSameMessagesCountEachOnce) {
  std::string box = write("box.mbox", mbox_of(junk_messages(300)));
  std::string expected_home = file("single");
  ASSERT_EQ(mail({"-q", "learn", "--junk", box}, expected_home).status, 0);
  std::string expected = mail({"dump"}, expected_home).out;

  std::string o1 = file(".o1"), e1 = file(".e1"), o2 = file(".o2"),
              e2 = file(".e2");
  pid_t a = spawn(BRENVOK_MAIL_PROGRAM, {"-D", data(), "learn", "--junk", box},
                  home(), o1, e1);
  pid_t b = spawn(BRENVOK_MAIL_PROGRAM, {"-D", data(), "learn", "--junk", box},
                  home(), o2, e2);
  Outcome ra = wait_for(a, o1, e1), rb = wait_for(b, o2, e2);
  EXPECT_EQ(ra.status, 0) << ra.err;
  EXPECT_EQ(rb.status, 0) << rb.err;
  EXPECT_EQ(dump(), expected);
  // Between them every message was learned once: their batches may take
  // turns, each learning what the other has not.
  auto learned = [](const std::string &summary) {
    size_t at = summary.find("learned ");
    return at == std::string::npos ? -1 : atoi(summary.c_str() + at + 8);
  };
  EXPECT_EQ(learned(ra.out) + learned(rb.out), 300) << ra.out << rb.out;
}

TEST_F(MailCareTest, TrainLearnsWhatItGetsWrongAndAgainNothing) {
  std::string junk = write("tj.mbox", mbox_of(junk_messages(40)));
  std::string clean = write("tc.mbox", mbox_of(clean_messages(40)));
  // Each method trains on its own errors, into a store of its own; the
  // model learns every message the counts learn, whichever decides.
  for (const char *method : {"designed", "fisher", "logistic"}) {
    SCOPED_TRACE(method);
    std::string d = file(std::string("train-") + method + "/Brenvok");
    std::string how = std::string("--method=") + method;
    Outcome r = mail({"train", how, "--junk=" + junk, "--clean=" + clean}, d);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("pass 1: learned ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("none left to learn, 0 failed\n"), std::string::npos)
        << r.out;
    std::string st = read_file(d + "/status.dat");
    int junk_learned = atoi(st.c_str() + st.find("junk_learn_count=") + 17);
    int clean_learned = atoi(st.c_str() + st.find("clean_learn_count=") + 18);
    EXPECT_GT(junk_learned, 0);
    EXPECT_LT(junk_learned, 40);  // not every message needed learning
    std::string stats = mail({"stats"}, d).out;
    EXPECT_NE(
        stats.find("\nlogistic.model: learned " + std::to_string(junk_learned) +
                   " junk, " + std::to_string(clean_learned) + " clean\n"),
        std::string::npos)
        << stats;
    r = mail({"train", how, "--junk=" + junk, "--clean=" + clean}, d);
    EXPECT_EQ(
        r.out,
        "pass 1: learned 0 of 80 messages (0 junk, 0 clean)\n"
        "trained in 1 pass: 0 learnings of 80 messages, none left to learn, "
        "0 failed\n");
    // Every training message is now safely on its side, as the method
    // classifies it from the store the training left.
    r = mail({"classify", how, "--format=tsv", junk, clean}, d);
    std::istringstream in(r.out);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      std::string x;
      while (std::getline(fields, x, '\t')) f.push_back(x);
      if (f.size() != 3) continue;
      n++;
      double p = g_ascii_strtod(f[2].c_str(), nullptr);
      if (f[0].rfind(junk + ":", 0) == 0) {
        EXPECT_GT(p, 0.95) << line;
      } else {
        EXPECT_LT(p, 0.05) << line;
      }
    }
    EXPECT_EQ(n, 80);
  }
  Outcome r =
      mail({"train", "--method=bogus", "--junk=" + junk, "--clean=" + clean});
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.err.rfind("brenvok-mail train: --method: unknown method "
                        "'bogus' (designed, fisher or logistic)\n",
                        0),
            0u)
      << r.err;
}

TEST_F(MailCareTest, UsageErrorsAndAMissingStore) {
  // Nothing has been learned, so there is no store: reading commands end with 66. Wrong or
  // incomplete arguments give 64 even so, which shows that they are judged before the store is
  // looked for.
  EXPECT_EQ(mail({"check"}).status, 66);
  EXPECT_EQ(mail({"dump"}).status, 66);
  EXPECT_EQ(mail({"prune"}).status, 64);
  EXPECT_EQ(mail({"load", "--merge", "--replace"}).status, 64);
  EXPECT_EQ(mail({"train", "--junk=x"}).status, 64);
  // A dump file that does not exist gives 66 too, the same code as a missing store.
  EXPECT_EQ(mail({"load", file("no-such.dump")}).status, 66);
}

}  // namespace
