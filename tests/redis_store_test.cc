// A store on a Redis server, through the built programs: the same output as
// the files give after the same learning, whole batches when the server or
// the learner is killed, data directories on two hosts sharing one store,
// and every failure told with its exit status and nothing changed.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kvs/redis-testutil.h"
#include "tests/e2e-util.h"
#include "tests/mail-e2e-util.h"

namespace {

int expect_whole(const DataHome &home);

std::vector<std::string> corpus(const char *kind) {
  return eml_files_in(fixture(std::string("corpus/") + kind));
}

std::vector<std::string> slice(const std::vector<std::string> &all, size_t from,
                               size_t to) {
  return {all.begin() + from, all.begin() + std::min(to, all.size())};
}

std::vector<std::string> with(std::vector<std::string> args,
                              const std::vector<std::string> &more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The first n lines of text.
std::string first_lines(const std::string &text, int n) {
  std::istringstream in(text);
  std::string line, out;
  for (int i = 0; i < n && std::getline(in, line); i++) out += line + "\n";
  return out;
}

// Every line of text but those that start with prefix.
std::string without_lines(const std::string &text, const std::string &prefix) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) != 0) out += line + "\n";
  return out;
}

// train by method over junk and clean, each source given with its option.
std::vector<std::string> train_args(const std::string &method,
                                    const std::vector<std::string> &junk,
                                    const std::vector<std::string> &clean) {
  std::vector<std::string> args = {"train", "--method=" + method};
  for (const std::string &j : junk) args.push_back("--junk=" + j);
  for (const std::string &c : clean) args.push_back("--clean=" + c);
  return args;
}

// A dump without the model's cells.
std::string without_cells(const std::string &dump) {
  return without_lines(dump, ".cell\t");
}

// The junk and clean learn counts stats gives, checking that its model
// line says the logistic model learned as many, no more and no fewer.
std::pair<int, int> counters_with_model(const RunOutput &stats) {
  int junk = -1, clean = -1;
  sscanf(stats.out.c_str(), "junk_learn_count: %d\nclean_learn_count: %d",
         &junk, &clean);
  EXPECT_NE(stats.out.find("\nlogistic.model: learned " + std::to_string(junk) +
                           " junk, " + std::to_string(clean) + " clean\n"),
            std::string::npos)
      << stats.out;
  EXPECT_EQ(stats.out.find("(the counters:"), std::string::npos) << stats.out;
  return {junk, clean};
}

class RedisStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { START_REDIS_OR_SKIP(server_); }

  // Makes home keep its store on the server under ns.
  void share(const DataHome &home, const std::string &ns,
             const std::string &extra = "") {
    ASSERT_EQ(g_mkdir_with_parents(home.data_dir().c_str(), 0700), 0);
    write_file(home.data_dir() + "/store.conf", server_.store_conf(ns, extra));
  }
  std::string hashes(const std::string &ns,
                     const RedisTestServer *on = nullptr) {
    std::string out;
    for (const char *k : {"meta", "junk", "clean", "seen"})
      out += (on != nullptr ? *on : server_)
                 .cli({"HGETALL", "brenvok:{" + ns + "}:" + k}) +
             "\n--\n";
    return out;
  }

  RedisTestServer server_;
  std::vector<std::string> junk_ = corpus("junk"), clean_ = corpus("clean");
};

// Runs the same commands on a store in files and on one on the server and
// expects the same output of every one.
class SameOnBothEngines : public RedisStoreTest {
 protected:
  void SetUp() override {
    RedisStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    share(redis_, "both");
  }
  // lines: how many lines of standard output to compare (-1: all).
  void expect_same(const std::vector<std::string> &args,
                   const std::string &input = "", int lines = -1) {
    SCOPED_TRACE(args[0]);
    RunOutput a = files_.run_mail(args, input);
    RunOutput b = redis_.run_mail(args, input);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(lines < 0 ? a.out : first_lines(a.out, lines),
              lines < 0 ? b.out : first_lines(b.out, lines));
    EXPECT_EQ(home_named(a.err, files_), home_named(b.err, redis_));
  }
  // text with the home's path written HOME.
  static std::string home_named(std::string text, const DataHome &home) {
    for (size_t at; (at = text.find(home.path())) != std::string::npos;)
      text.replace(at, home.path().size(), "HOME");
    return text;
  }
  void expect_same_dump() {
    RunOutput a = files_.run_mail({"dump"});
    RunOutput b = redis_.run_mail({"dump"});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.out, b.out);
  }
  DataHome files_, redis_;
};

TEST_F(SameOnBothEngines,
       LearningForgettingMovingAndTrainingLeaveTheSameStore) {
  expect_same(with({"learn", "--junk"}, slice(junk_, 0, 25)));
  expect_same(with({"learn", "--clean"}, slice(clean_, 0, 25)));
  expect_same(with({"learn", "--clean"}, slice(clean_, 0, 3)));  // skipped
  expect_same_dump();
  expect_same(with({"forget"}, {junk_[0], clean_[1], junk_[30]}));
  expect_same(with({"learn", "--junk"}, {clean_[2], clean_[3]}));  // moved
  expect_same(with({"learn", "--junk", "--force"}, {junk_[4]}));
  expect_same_dump();
  expect_same(with(with({"train", "--junk"}, slice(junk_, 25, 40)),
                   with({"--clean"}, slice(clean_, 25, 40))));
  expect_same_dump();
  std::vector<std::string> all = with(junk_, clean_);
  expect_same(with({"classify"}, all));
  expect_same(with({"classify", "--format=tsv"}, all));
  expect_same({"explain", junk_[35]});
  expect_same({"explain", clean_[36]});
  expect_same({"filter"}, read_file(junk_[38]));
  expect_same({"filter"}, read_file(clean_[39]));
  RunOutput a = files_.run_mail({"stats"}), b = redis_.run_mail({"stats"});
  EXPECT_EQ(first_lines(a.out, 4), first_lines(b.out, 4));
  EXPECT_NE(
      b.out.find("store: redis " + server_.address() + " namespace both\n"),
      std::string::npos)
      << b.out;
  a = files_.run_mail({"check"});
  b = redis_.run_mail({"check"});
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(without_lines(without_lines(a.out, "store: "), "status.dat:"),
            without_lines(without_lines(b.out, "store: "), "counters:"));
}

TEST_F(SameOnBothEngines, CareGivesTheSameStoreAndADumpMovesBetweenEngines) {
  expect_same(with({"learn", "--junk"}, junk_));
  expect_same(with({"learn", "--clean"}, clean_));
  std::string dump = files_.run_mail({"dump"}).out;
  expect_same({"prune", "--max-count=1"}, "", 1);  // sizes are the engine's
  expect_same_dump();
  expect_same({"load", "--merge"}, dump);
  expect_same_dump();
  expect_same({"load", "--replace"}, dump);
  expect_same_dump();
  expect_same({"load"}, dump);  // not empty: refused
  // From files to the server and back, through the text: the model comes
  // along, its file the same to the byte.
  DataHome other;
  share(other, "moved");
  RunOutput loaded = other.run_mail({"load"}, dump);
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_NE(loaded.out.find("\nloaded the model: "), std::string::npos)
      << loaded.out;
  EXPECT_NE(loaded.out.find(" buckets, " + std::to_string(junk_.size()) +
                            " junk and " + std::to_string(clean_.size()) +
                            " clean messages learned\n"),
            std::string::npos)
      << loaded.out;
  EXPECT_EQ(server_.cli({"STRLEN", "brenvok:{moved}:model"}),
            std::to_string(8 * (1 << 20) + 64));
  EXPECT_EQ(other.run_mail({"dump"}).out, dump);
  DataHome back;
  ASSERT_EQ(back.run_mail({"load"}, other.run_mail({"dump"}).out).status, 0);
  EXPECT_EQ(back.run_mail({"dump"}).out, dump);
  const std::string model_file =
      read_file(files_.data_dir() + "/logistic.model");
  EXPECT_EQ(model_file.size(), size_t{8 * (1 << 20) + 64});
  EXPECT_TRUE(read_file(back.data_dir() + "/logistic.model") == model_file);
  // compact and repair are for files.
  for (const char *care : {"compact", "repair"}) {
    RunOutput r = redis_.run_mail({care});
    EXPECT_EQ(r.status, 64) << care;
    EXPECT_NE(r.err.find("is kept by its Redis server"), std::string::npos)
        << r.err;
  }
}

// The logistic scorer's mistakes decide what train learns, and the model
// it learns is the same on the server as in the file: the same passes,
// the same dump to the byte (its cells included), and the model's counts
// those of the counters. Each message's step sends its changed cells, not
// the pages they are in.
TEST_F(SameOnBothEngines, TrainingByTheLogisticModelLearnsAsOnFiles) {
  long learnings = 0;
  long long sent = 0;
  auto net_input = [&] {
    std::string info = server_.cli({"INFO", "stats"});
    size_t at = info.find("total_net_input_bytes:");
    return at == std::string::npos ? -1LL : atoll(info.c_str() + at + 22);
  };
  for (auto [from, to] : {std::pair{0, 15}, std::pair{15, 40}}) {
    std::vector<std::string> train =
        train_args("logistic", slice(junk_, from, to), slice(clean_, from, to));
    RunOutput a = files_.run_mail(train);
    long long before = net_input();
    RunOutput b = redis_.run_mail(train);
    sent += net_input() - before;
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
    size_t at = b.out.find("learnings of");
    ASSERT_NE(at, std::string::npos) << b.out;
    at = b.out.rfind(": ", at);
    long n = atol(b.out.c_str() + at + 2);
    EXPECT_GT(n, 0) << b.out;
    learnings += n;
    expect_same_dump();
  }
  std::string dump = redis_.run_mail({"dump"}).out;
  EXPECT_EQ(dump.rfind("# brenvok-dump 2\n", 0), 0u);
  EXPECT_NE(dump.find("\n.cell\t"), std::string::npos);
  auto [junk, clean] = counters_with_model(redis_.run_mail({"stats"}));
  EXPECT_EQ(junk + clean, learnings);
  // A message's step by pages would send some hundreds of 4 KiB pages.
  EXPECT_LT(sent, learnings * 64 * 1024) << learnings << " learnings";
  expect_same(with(
      with({"classify", "--method=logistic", "--format=tsv"}, junk_), clean_));
}

// A learning batch on the server reads the cells its messages fall in and
// writes those it changes, in its step: never the whole 8 MiB model, nor
// the pages its cells lie in. Learned one process a message, junk and clean
// by turns so that every message moves the model, it leaves the store the
// files have.
TEST_F(SameOnBothEngines, LearningAMessageMovesItsCellsNotTheModel) {
  auto net = [&](const char *field) {
    std::string info = server_.cli({"INFO", "stats"});
    size_t at = info.find(field);
    return at == std::string::npos ? -1LL
                                   : atoll(info.c_str() + at + strlen(field));
  };
  long long in = 0, out = 0;
  const int n = 12;
  for (int i = 0; i < n; i++) {
    bool junk = i % 2 == 0;
    std::vector<std::string> learn = {
        "-q", "learn", junk ? "--junk" : "--clean", (junk ? junk_ : clean_)[i]};
    ASSERT_EQ(files_.run_mail(learn).status, 0);
    long long in_before = net("total_net_input_bytes:");
    long long out_before = net("total_net_output_bytes:");
    RunOutput r = redis_.run_mail(learn);
    in += net("total_net_input_bytes:") - in_before;
    out += net("total_net_output_bytes:") - out_before;
    ASSERT_EQ(r.status, 0) << r.err;
  }
  expect_same_dump();
  EXPECT_EQ(redis_
                .run_mail({"classify", "--method=logistic", "--format=tsv",
                           junk_[0], clean_[1]})
                .out,
            files_
                .run_mail({"classify", "--method=logistic", "--format=tsv",
                           junk_[0], clean_[1]})
                .out);
  // A message's cells are some thousands of 8 bytes, sent each way; the
  // model is 8 MiB, its pages that a message touches some 4 MiB.
  EXPECT_LT(in, n * 128 * 1024) << "sent to the server";
  EXPECT_LT(out, n * 128 * 1024) << "read from the server";
}

TEST_F(SameOnBothEngines, BrenvokLearnsAndClassifiesAlikeWithE) {
  auto both = [&](const std::vector<std::string> &args) {
    SCOPED_TRACE(args[0]);
    RunOutput a = files_.run(args);
    RunOutput b = redis_.run(with({"-E", "redis"}, args));
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
  };
  // -E redis with the namespace of store.conf, and with store.conf alone.
  both(with({"-j"}, slice(junk_, 0, 30)));
  both(with({"-c"}, slice(clean_, 0, 30)));
  both({"-J", junk_[0]});
  both({"-C", clean_[1]});
  both(with({"-t"}, with(junk_, clean_)));
  both({"-s"});
  // The listing is in each engine's order.
  auto sorted = [](const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(without_lines(text, "engine "));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  RunOutput a = files_.run({"-s", "-v"}), b = redis_.run({"-s", "-v"});
  EXPECT_EQ(sorted(a.out), sorted(b.out));
  EXPECT_NE(b.out.find("engine redis has been selected"), std::string::npos);
  // The two programs read one store on the server as they read files.
  EXPECT_EQ(files_.run_mail({"dump"}).out, redis_.run_mail({"dump"}).out);
  // No status.dat is written for a store on a server.
  EXPECT_FALSE(g_file_test((redis_.data_dir() + "/status.dat").c_str(),
                           G_FILE_TEST_EXISTS));
}

// The logistic model on the server learns and scores as the file does:
// the same messages in the same order give the same probabilities.
TEST_F(SameOnBothEngines, TheLogisticModelLearnsAndScoresAsItsFile) {
  std::vector<std::string> all = with(junk_, clean_);
  const std::vector<std::string> classify = {"classify", "--method=logistic",
                                             "--format=tsv"};
  expect_same(with({"learn", "--junk"}, slice(junk_, 0, 25)));
  // No clean message learned yet: 0.5 for each.
  expect_same(with(classify, slice(junk_, 0, 3)));
  expect_same(with({"learn", "--clean"}, slice(clean_, 0, 25)));
  expect_same(with(classify, all));
  expect_same(with({"forget"}, {junk_[0], clean_[1], junk_[30]}));
  expect_same(with({"learn", "--junk"}, {clean_[2], clean_[3]}));  // moved
  expect_same(with(classify, all));
  expect_same({"explain", "--method=logistic", junk_[35]});
  expect_same({"explain", "--method=logistic", clean_[36]});
  expect_same({"filter", "--method=logistic"}, read_file(junk_[38]));
  // The key holds the file's bytes.
  EXPECT_EQ(server_.cli({"STRLEN", "brenvok:{both}:model"}),
            std::to_string(8 * (1 << 20) + 64));
  auto model_line = [](const std::string &out) {
    size_t at = out.find("logistic.model: ");
    return at == std::string::npos ? out
                                   : out.substr(at, out.find('\n', at) - at);
  };
  RunOutput a = files_.run_mail({"stats"}), b = redis_.run_mail({"stats"});
  EXPECT_EQ(model_line(b.out), "logistic.model: learned 26 junk, 22 clean");
  EXPECT_EQ(model_line(a.out), model_line(b.out));
  // brenvok learns the counts only: both tell so, and relearn-model
  // rebuilds both alike, replacing the key.
  expect_same({"-q", "learn", "--junk", "--force", clean_[5]});
  ASSERT_EQ(files_.run({"-j", junk_[39]}).status, 0);
  ASSERT_EQ(redis_.run({"-E", "redis", "-j", junk_[39]}).status, 0);
  a = files_.run_mail({"stats"});
  b = redis_.run_mail({"stats"});
  EXPECT_EQ(model_line(b.out),
            "logistic.model: learned 27 junk, 22 clean (the counters: 28 "
            "junk, 22 clean; relearn-model rebuilds it)");
  EXPECT_EQ(model_line(a.out), model_line(b.out));
  expect_same(with({"relearn-model"}, all));
  expect_same(with(classify, all));
  a = files_.run_mail({"stats"});
  b = redis_.run_mail({"stats"});
  EXPECT_EQ(model_line(a.out), model_line(b.out));
  // What the ledger holds of them: junk_[39] was learned by brenvok alone.
  EXPECT_EQ(model_line(b.out),
            "logistic.model: learned 27 junk, 21 clean "
            "(the counters: 28 junk, 22 clean; "
            "relearn-model rebuilds it)");
}

// A batch whose step fails (a count on the server that is no count) is
// learned a message at a time: the model learns those the counts learned,
// as the same messages learned on files leave it, and nothing of the one
// that failed.
TEST_F(RedisStoreTest, ABatchThatFailsLeavesModelAndCountsAlike) {
  DataHome home, files;
  share(home, "failing");
  for (const DataHome *h : {&home, &files}) {
    ASSERT_EQ(h->run_mail(with({"learn", "--junk"}, slice(junk_, 0, 5))).status,
              0);
    ASSERT_EQ(
        h->run_mail(with({"learn", "--clean"}, slice(clean_, 0, 5))).status, 0);
  }
  std::vector<std::string> batch;
  for (const char *word : {"zebraone", "zebratwo", "zebrathree"}) {
    batch.push_back(home.path() + "/" + word + ".eml");
    write_file(batch.back(), std::string("From: a@example.org\nSubject: ") +
                                 word + "\n\n" + word +
                                 " cheap offer now click\n");
  }
  ASSERT_EQ(server_.cli({"HSET", "brenvok:{failing}:junk", "zebratwo", "abc"}),
            "1");
  RunOutput r = home.run_mail(with({"learn", "--junk"}, batch));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("learned 2 messages as junk, 1 failed"),
            std::string::npos)
      << r.out << r.err;
  ASSERT_EQ(files.run_mail({"learn", "--junk", batch[0], batch[2]}).status, 0);
  RunOutput a = files.run_mail({"stats"}), b = home.run_mail({"stats"});
  EXPECT_NE(b.out.find("logistic.model: learned 7 junk, 5 clean\n"),
            std::string::npos)
      << b.out;
  EXPECT_EQ(first_lines(a.out, 5), first_lines(b.out, 5));
  std::vector<std::string> all = with(with(junk_, clean_), batch);
  a = files.run_mail(
      with({"classify", "--method=logistic", "--format=tsv"}, all));
  b = home.run_mail(
      with({"classify", "--method=logistic", "--format=tsv"}, all));
  EXPECT_EQ(a.out, b.out);
}

// A key that is no model is refused with why, never read as weights.
TEST_F(RedisStoreTest, AModelKeyThatIsNoneIsRefused) {
  DataHome home;
  share(home, "bad");
  ASSERT_EQ(home.run_mail(with({"learn", "--junk"}, slice(junk_, 0, 5))).status,
            0);
  ASSERT_EQ(
      home.run_mail(with({"learn", "--clean"}, slice(clean_, 0, 5))).status, 0);
  const std::string k = "brenvok:{bad}:model";
  const std::string before = server_.cli({"GETRANGE", k, "0", "63"});
  struct Case {
    std::vector<std::string> command;
    std::string why;
  };
  const Case cases[] = {
      {{"SETRANGE", k, "30", "Z"}, "the model's header is damaged"},
      {{"SETRANGE", k, "8", "xxxx"},
       "a model of another format than this brenvok-mail reads"},
      {{"APPEND", k, "more"}, "not a model: the file is longer than its table"},
      {{"SET", k, "junk_words_sum=1" + std::string(80, '-')},
       "not a model file of brenvok's logistic scorer"},
      {{"SET", k, "BVKLOGIT"},
       "not a whole model: cut short before the end of its header"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_NE(server_.cli(c.command), "");
    const std::string bad = server_.cli({"GETRANGE", k, "0", "63"});
    const std::string size = server_.cli({"STRLEN", k});
    std::string said = "brenvok-mail: redis " + server_.address() +
                       " namespace bad, model: " + c.why + "\n";
    RunOutput r = home.run_mail({"classify", "--method=logistic", junk_[9]});
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, said);
    r = home.run_mail({"explain", "--method=logistic", junk_[9]});
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(r.err, said);
    // Learning refuses before anything changes.
    std::string counts = hashes("bad");
    r = home.run_mail({"-q", "learn", "--junk", junk_[9]});
    EXPECT_EQ(r.status, 74);
    EXPECT_EQ(r.err, said);
    EXPECT_EQ(hashes("bad"), counts);
    EXPECT_EQ(server_.cli({"GETRANGE", k, "0", "63"}), bad);
    EXPECT_EQ(server_.cli({"STRLEN", k}), size);
    // The other methods do not read it.
    r = home.run_mail({"classify", "--method=fisher", junk_[9]});
    EXPECT_EQ(r.out, junk_[9] + ": uncertain 0.936692\n");
    EXPECT_EQ(r.err, "");
    r = home.run_mail({"stats"});
    EXPECT_NE(r.out.find("logistic.model: cannot be read: redis " +
                         server_.address() + " namespace bad, model: " + c.why +
                         "\n"),
              std::string::npos)
        << r.out;
    // relearn-model replaces it whole.
    r = home.run_mail(with({"-q", "relearn-model"},
                           with(slice(junk_, 0, 5), slice(clean_, 0, 5))));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(server_.cli({"GETRANGE", k, "0", "63"}), before);
    EXPECT_EQ(server_.cli({"STRLEN", k}), std::to_string(8 * (1 << 20) + 64));
  }
}

// load puts the dump's model in place with the counts: a dump without one
// in --replace leaves no model key, --merge keeps the store's own, and a
// dump whose model is bad changes nothing at all.
TEST_F(RedisStoreTest, LoadPutsTheModelInPlaceWithTheCounts) {
  DataHome home;
  share(home, "loading");
  ASSERT_EQ(
      home.run_mail(with({"learn", "--junk"}, slice(junk_, 0, 10))).status, 0);
  ASSERT_EQ(
      home.run_mail(with({"learn", "--clean"}, slice(clean_, 0, 10))).status,
      0);
  const std::string dump = home.run_mail({"dump"}).out;
  const std::string k = "brenvok:{loading}:model";
  const std::string model_line =
      ".model\tformat=1\ttable_bits=20\tfeatures=1\tjunk_learned=10\t"
      "clean_learned=10\n";
  ASSERT_NE(dump.find("\n" + model_line), std::string::npos) << dump;
  // Each bad dump is refused before anything is sent.
  auto replaced = [&](const std::string &from, const std::string &to) {
    std::string text = dump;
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  const std::string first_cell = dump.substr(
      dump.find("\n.cell\t") + 1,
      dump.find('\n', dump.find("\n.cell\t") + 1) - dump.find("\n.cell\t"));
  struct Case {
    std::string text, why;
  };
  const Case cases[] = {
      {replaced("table_bits=20", "table_bits=19"), "table"},
      {replaced("junk_learned=10", "junk_learned=ten"), "junk_learned"},
      {dump + ".cell\t0\t1\t1\n", "cell"},
      {dump + ".cell\t1048576\t1\t1\n",
       "bucket \"1048576\" is not one of 0 to 1048575"},
      {replaced(first_cell, ".cell\t0\tnan\t1\n"),
       "weight \"nan\" is not a finite number"},
      {replaced(model_line, ""), ".model"},
  };
  const std::string hashes_before = hashes("loading");
  const std::string size_before = server_.cli({"STRLEN", k});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    for (const char *mode : {"--merge", "--replace"}) {
      RunOutput r = home.run_mail({"load", mode}, c.text);
      EXPECT_EQ(r.status, 65) << r.out << r.err;
      EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("nothing was changed\n"), std::string::npos)
          << r.err;
      EXPECT_EQ(hashes("loading"), hashes_before);
      EXPECT_EQ(server_.cli({"STRLEN", k}), size_before);
      EXPECT_EQ(home.run_mail({"dump"}).out, dump);
    }
  }
  // A dump of version 1 replaces the store with one that has no model.
  std::string v1 =
      "# brenvok-dump 1\n" + without_cells(replaced(model_line, "")).substr(17);
  RunOutput r = home.run_mail({"load", "--replace"}, v1);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("model"), std::string::npos) << r.out;
  EXPECT_EQ(server_.cli({"EXISTS", k}), "0");
  EXPECT_EQ(home.run_mail({"dump"}).out, v1);
  // Merged, a dump's model is not loaded; the store keeps its own (here:
  // none).
  r = home.run_mail({"load", "--merge"}, dump);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nthe dump's model was not merged: the store keeps "
                       "its own\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(server_.cli({"EXISTS", k}), "0");
  // Replaced by the whole dump again, the store is as it was, model and
  // all; merging a dump without a model then keeps it.
  r = home.run_mail({"load", "--replace"}, dump);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nloaded the model: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" buckets, 10 junk and 10 clean messages learned\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(home.run_mail({"dump"}).out, dump);
  ASSERT_EQ(home.run_mail({"load", "--merge"}, v1).status, 0);
  std::string merged = home.run_mail({"dump"}).out;
  EXPECT_NE(merged.find("\n" + model_line), std::string::npos) << merged;
  EXPECT_EQ(merged.substr(merged.find("\n.cell\t")),
            dump.substr(dump.find("\n.cell\t")));
}

TEST_F(RedisStoreTest, AMessageIsClassifiedInOneRequest) {
  DataHome home;
  share(home, "requests");
  ASSERT_EQ(home.run_mail(with({"learn", "--junk"}, junk_)).status, 0);
  ASSERT_EQ(home.run_mail(with({"learn", "--clean"}, clean_)).status, 0);
  auto requests = [&](const std::vector<std::string> &args) {
    return server_.requests_during([&] {
      RunOutput r = home.run_mail(args);
      EXPECT_LE(r.status, 2) << r.err;
    });
  };
  // The server learns the lookup step at its first use.
  requests({"classify", junk_[1]});
  long one = requests({"classify", junk_[0]});
  long eleven = requests(with({"classify"}, slice(clean_, 0, 11)));
  EXPECT_EQ(eleven - one, 10);
  EXPECT_EQ(one, 2);  // opening the store, then the message
  // The same for either method.
  EXPECT_EQ(requests({"classify", "--method=designed", junk_[0]}), 2);
  EXPECT_EQ(requests({"classify", "--method=fisher", junk_[0]}), 2);
  // The logistic model: the message's cells and the header in one
  // request; the model's header is read once when the run starts.
  requests({"classify", "--method=logistic", junk_[1]});
  long logistic_one = requests({"classify", "--method=logistic", junk_[0]});
  EXPECT_EQ(logistic_one, 3);
  EXPECT_EQ(
      requests(with({"classify", "--method=logistic"}, slice(clean_, 0, 11))) -
          logistic_one,
      10);
  auto brenvok = [&](const std::vector<std::string> &files) {
    return server_.requests_during(
        [&] { EXPECT_LE(home.run(with({"-t"}, files)).status, 2); });
  };
  EXPECT_EQ(brenvok(slice(junk_, 0, 11)) - brenvok({junk_[0]}), 10);
}

// Two data directories, as on two hosts, with one namespace on one server.
TEST_F(RedisStoreTest, TwoHostsShareOneStoreAndConcurrentLearnersLoseNoCount) {
  DataHome mx1, mx2, files;
  share(mx1, "site");
  share(mx2, "site");
  // Both learn at once, each its half of the corpus, one message a process
  // so that their batches interleave.
  auto learn_each = [](const DataHome &home, const char *cls,
                       const std::vector<std::string> &messages) {
    std::vector<int> pids;
    for (const std::string &m : messages)
      pids.push_back(home.start_mail({"learn", cls, m}));
    return pids;
  };
  std::vector<int> pids;
  for (auto [home, from] : {std::pair{&mx1, 0}, std::pair{&mx2, 20}}) {
    for (int pid : learn_each(*home, "--junk", slice(junk_, from, from + 20)))
      pids.push_back(pid);
    for (int pid : learn_each(*home, "--clean", slice(clean_, from, from + 20)))
      pids.push_back(pid);
  }
  for (size_t i = 0; i < pids.size(); i++) {
    RunOutput r = (i < 40 ? mx1 : mx2).finish(pids[i]);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  ASSERT_EQ(files.run_mail(with({"learn", "--junk"}, junk_)).status, 0);
  ASSERT_EQ(files.run_mail(with({"learn", "--clean"}, clean_)).status, 0);
  // The model's weights depend on the order the messages came in, which
  // the learners at once chose: its cells are left out; its counts (the
  // model line) are compared.
  EXPECT_EQ(without_cells(mx1.run_mail({"dump"}).out),
            without_cells(files.run_mail({"dump"}).out));
  EXPECT_EQ(mx2.run_mail({"check"}).status, 0);
  // The model learned each message once too, in the order they came.
  RunOutput stats = mx2.run_mail({"stats"});
  EXPECT_NE(stats.out.find("logistic.model: learned 40 junk, 40 clean\n"),
            std::string::npos)
      << stats.out;

  // Learned on one, classified by the other with the counts learned.
  DataHome fresh;
  share(fresh, "fresh-site");
  DataHome fresh_peer;
  share(fresh_peer, "fresh-site");
  ASSERT_EQ(
      fresh.run_mail(with({"learn", "--junk"}, slice(junk_, 0, 20))).status, 0);
  ASSERT_EQ(
      fresh.run_mail(with({"learn", "--clean"}, slice(clean_, 0, 20))).status,
      0);
  std::string before = fresh_peer.run_mail({"explain", junk_[30]}).out;
  ASSERT_EQ(fresh.run_mail({"learn", "--junk", junk_[30]}).status, 0);
  std::string after = fresh_peer.run_mail({"explain", junk_[30]}).out;
  EXPECT_NE(before, after);
  EXPECT_EQ(after, fresh.run_mail({"explain", junk_[30]}).out);
}

// Learners on several hosts offered the same messages at the same moment:
// each message is counted once, as the ledger says.
TEST_F(RedisStoreTest, LearnersOfTheSameMessagesAtOnceCountEachOnce) {
  DataHome hosts[4], files;
  for (DataHome &h : hosts) share(h, "same");
  std::vector<std::string> messages = slice(junk_, 0, 12);
  std::vector<std::pair<DataHome *, int>> runs;
  for (int round = 0; round < 4; round++)
    for (DataHome &h : hosts) {
      // Batches of several messages and single ones, interleaved.
      runs.push_back({&h, h.start_mail(with({"learn", "--junk"}, messages))});
      runs.push_back(
          {&h, h.start_mail({"learn", "--junk", messages[round * 3]})});
    }
  for (auto &[h, pid] : runs) {
    RunOutput r = h->finish(pid);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  ASSERT_EQ(files.run_mail(with({"learn", "--junk"}, messages)).status, 0);
  // The model learned the messages in the order the learners took turns:
  // its cells are left out.
  EXPECT_EQ(without_cells(hosts[0].run_mail({"dump"}).out),
            without_cells(files.run_mail({"dump"}).out));
  expect_whole(hosts[1]);
}

// The store out of reach in each way a mail system meets it: the exit
// status each command gives, nothing changed, and no password told.
TEST_F(RedisStoreTest,
       AStoreOutOfReachFailsEachCommandAsItShouldChangingNothing) {
  RedisTestServer locked;
  START_REDIS_OR_SKIP(locked, "sesame-and-more");
  DataHome seeded;
  write_file(seeded.path() + "/wrong.pass", "not-the-password\n");
  ASSERT_EQ(chmod((seeded.path() + "/wrong.pass").c_str(), 0600), 0);
  const std::string message = read_file(junk_[0]);

  struct Case {
    const char *name;
    std::string conf;
    bool paused;
  } cases[] = {
      {"no server",
       "[store]\nengine=redis\nserver=unix:" + server_.dir() +
           "/none.sock\nnamespace=x\n",
       false},
      {"wrong password",
       "[store]\nengine=redis\nserver=" + locked.address() +
           "\nnamespace=x\npassword-file=" + seeded.path() + "/wrong.pass\n",
       false},
      {"no password",
       "[store]\nengine=redis\nserver=" + locked.address() + "\nnamespace=x\n",
       false},
      {"no answer", server_.store_conf("x", "timeout=0.3\n"), true},
  };
  DataHome home;
  // A store to keep unchanged, on the server that stops answering.
  share(home, "x");
  ASSERT_EQ(home.run_mail(with({"learn", "--junk"}, slice(junk_, 0, 5))).status,
            0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(home.data_dir() + "/store.conf", c.conf);
    std::string before = hashes("x");
    if (c.paused) server_.pause(true);
    RunOutput pass = home.run_mail({"filter"}, message);
    RunOutput tempfail =
        home.run_mail({"filter", "--on-error=tempfail"}, message);
    RunOutput learn = home.run_mail({"learn", "--junk", junk_[7]});
    RunOutput forget = home.run_mail({"forget", junk_[1]});
    RunOutput classify = home.run_mail({"classify", junk_[0]});
    RunOutput brenvok_learn = home.run({"-j", junk_[8]});
    RunOutput brenvok_test = home.run({"-t", junk_[8]});
    if (c.paused) server_.pause(false);
    EXPECT_EQ(pass.status, 0);
    EXPECT_EQ(pass.out, message);
    EXPECT_EQ(tempfail.status, 75);
    EXPECT_EQ(tempfail.out, "");
    EXPECT_EQ(learn.status, 75) << learn.err;
    EXPECT_NE(learn.err.find("the store cannot be reached"), std::string::npos)
        << learn.err;
    EXPECT_EQ(forget.status, 75);
    EXPECT_EQ(classify.status, 66) << classify.err;
    EXPECT_EQ(brenvok_learn.status, 127);
    EXPECT_NE(brenvok_learn.err.find("Database initialization error.\n"),
              std::string::npos);
    EXPECT_EQ(brenvok_test.status, 127);
    for (const RunOutput *r :
         {&pass, &tempfail, &learn, &forget, &classify, &brenvok_learn}) {
      EXPECT_EQ(r->err.find("sesame"), std::string::npos) << r->err;
      EXPECT_EQ(r->err.find("not-the-password"), std::string::npos) << r->err;
    }
    EXPECT_EQ(hashes("x"), before);
  }
}

TEST_F(RedisStoreTest, AWrongStoreConfIsToldWithTheFile) {
  DataHome home;
  ASSERT_EQ(g_mkdir_with_parents(home.data_dir().c_str(), 0700), 0);
  std::string conf = home.data_dir() + "/store.conf";
  write_file(conf, "[store]\nengine=redis\nserver=nowhere\n");
  RunOutput r = home.run_mail({"classify", junk_[0]});
  EXPECT_EQ(r.status, 78);
  EXPECT_NE(r.err.find(conf), std::string::npos) << r.err;
  r = home.run({"-t", junk_[0]});
  EXPECT_EQ(r.status, 127);
  EXPECT_NE(r.err.find(conf), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Database initialization error.\n"), std::string::npos);
  // A password file others may read is refused before anything is sent.
  write_file(home.data_dir() + "/p", "secret-word\n");
  ASSERT_EQ(chmod((home.data_dir() + "/p").c_str(), 0644), 0);
  write_file(conf, server_.store_conf("u", "password-file=p\n"));
  r = home.run_mail({"learn", "--junk", junk_[0]});
  EXPECT_EQ(r.status, 78);
  EXPECT_NE(r.err.find("mode 0600"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("secret-word"), std::string::npos);
  EXPECT_EQ(server_.cli({"EXISTS", "brenvok:{u}:meta"}), "0");
  // Unknown engines are told as always.
  r = home.run({"-E", "sqlite", "-t", junk_[0]});
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.err, "Engine 'sqlite' not supported.\n");
  EXPECT_EQ(home.run_mail({"--engine=sqlite", "stats"}).status, 64);
}

// The engine named on the command line holds over store.conf's: files are
// used, and the server store.conf names is never asked.
TEST_F(RedisStoreTest, AnEngineOnTheCommandLineHoldsOverStoreConf) {
  DataHome home, files;
  ASSERT_EQ(g_mkdir_with_parents(home.data_dir().c_str(), 0700), 0);
  write_file(
      home.data_dir() + "/store.conf",
      "[store]\nengine=redis\nserver=unix:" + server_.dir() + "/none.sock\n");
  for (const DataHome *h : {&home, &files}) {
    std::vector<std::string> junk = {"-E", "QDBM", "-j"},
                             clean = {"-E", "qdbm", "-c"};
    for (size_t i = 0; i < 10; i++) {
      junk.push_back(junk_[i]);
      clean.push_back(clean_[i]);
    }
    ASSERT_EQ(h->run(junk).status, 0) << h->run(junk).err;
    ASSERT_EQ(h->run(clean).status, 0);
  }
  EXPECT_TRUE(
      g_file_test((home.data_dir() + "/junk.db").c_str(), G_FILE_TEST_EXISTS));
  RunOutput a = home.run_mail({"--engine=qdbm", "classify", junk_[20]});
  EXPECT_EQ(a.out, files.run_mail({"classify", junk_[20]}).out) << a.err;
  EXPECT_EQ(
      home.run_mail({"--engine=qdbm", "learn", "--junk", junk_[21]}).status, 0);
  // Without the option, store.conf's server is the store: it is not there.
  EXPECT_EQ(home.run_mail({"classify", junk_[20]}).status, 66);
  EXPECT_EQ(home.run({"-t", junk_[20]}).status, 127);
}

// What the store holds after a cut-off run agrees with itself: each batch
// is in it wholly or not at all.
// Returns the messages the ledger holds.
int expect_whole(const DataHome &home) {
  RunOutput check = home.run_mail({"check"});
  if (check.status == 66) return 0;  // nothing learned yet
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // The model learned the same batches as the counts.
  auto [junk, clean] = counters_with_model(home.run_mail({"stats"}));
  int seen = -1;
  size_t at = check.out.find("seen.db: ");
  if (at != std::string::npos)
    sscanf(check.out.c_str() + at, "seen.db: %d", &seen);
  if (at == std::string::npos) seen = 0;
  EXPECT_EQ(junk + clean, seen) << check.out;
  return seen;
}

TEST_F(RedisStoreTest, AKilledLearnerOrServerLeavesWholeBatches) {
  RedisTestServer kept;
  START_REDIS_OR_SKIP(kept, "", true);
  DataHome home, files;
  ASSERT_EQ(g_mkdir_with_parents(home.data_dir().c_str(), 0700), 0);
  write_file(home.data_dir() + "/store.conf", kept.store_conf("k"));
  std::vector<std::string> all = with(junk_, clean_);
  // The learner killed at some moment of its run, later each round, until
  // one was cut in the middle: killed with part of its batches made. Each
  // round moves every message to the other class, so each has work.
  const char *classes[] = {"--junk", "--clean"};
  int cut = 0;
  for (int round = 0; round < 10 && cut == 0; round++) {
    expect_whole(home);
    std::string before = hashes("k", &kept);
    int pid = home.start_mail(with({"learn", classes[round % 2]}, all));
    g_usleep((10 << round) * 1000);
    kill(pid, SIGKILL);
    RunOutput r = home.finish(pid);
    expect_whole(home);
    if (r.signal == SIGKILL && hashes("k", &kept) != before) cut++;
  }
  EXPECT_GT(cut, 0);
  // The server killed under a learner, then started again from what it
  // wrote to disk, until once in the middle of the run.
  cut = 0;
  for (int round = 0; round < 10 && cut == 0; round++) {
    int pid = home.start_mail(with({"learn", classes[round % 2]}, all));
    g_usleep((10 << round) * 1000);
    kept.kill();
    RunOutput r = home.finish(pid);
    EXPECT_TRUE(r.status == 0 || r.status == 75) << r.status << r.err;
    if (r.status == 75) {
      EXPECT_NE(r.err.find("the store cannot be reached"), std::string::npos)
          << r.err;
      cut++;
    }
    std::string why;
    ASSERT_TRUE(kept.restart(&why)) << why;
    expect_whole(home);
  }
  EXPECT_GT(cut, 0);
  // brenvok too: it ends with its designed error, never by SIGPIPE on the
  // closed connection.
  cut = 0;
  const char *modes[] = {"-j", "-c"};
  for (int round = 0; round < 10 && cut == 0; round++) {
    int pid = home.start(with({modes[round % 2]}, all));
    g_usleep((10 << round) * 1000);
    kept.kill();
    RunOutput r = home.finish(pid);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_TRUE(r.status == 0 || r.status == 127) << r.status << r.err;
    if (r.status == 127) cut++;
    std::string why;
    ASSERT_TRUE(kept.restart(&why)) << why;
    // brenvok keeps no ledger: the counts agree with the counters.
    RunOutput check = home.run_mail({"check"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
  EXPECT_GT(cut, 0);
  // Whatever was cut off, learning it all again gives the files' store.
  // brenvok learned without the ledger: that store starts over.
  ASSERT_EQ(kept.cli({"FLUSHALL"}), "OK");
  for (const DataHome *h : {&home, &files}) {
    ASSERT_EQ(h->run_mail(with({"learn", "--junk"}, junk_)).status, 0);
    ASSERT_EQ(h->run_mail(with({"learn", "--clean"}, clean_)).status, 0);
  }
  EXPECT_EQ(home.run_mail({"dump"}).out, files.run_mail({"dump"}).out);
  std::vector<std::string> classify = {"classify", "--method=logistic",
                                       "--format=tsv"};
  EXPECT_EQ(home.run_mail(with(classify, all)).out,
            files.run_mail(with(classify, all)).out);
}

// train beside learners on another host: each of its steps is decided
// again on the model read anew when another learner's step came first, so
// that the model learns every message once, with its counts.
TEST_F(RedisStoreTest, TrainingBesideOtherLearnersKeepsTheModelWithTheCounts) {
  DataHome trainer, host;
  share(trainer, "busy");
  share(host, "busy");
  // Each message given several times over, so that train runs a while:
  // the training goes on as long as the model is not sure of it.
  std::vector<std::string> junk_often, clean_often;
  for (int i = 0; i < 8; i++) {
    junk_often.insert(junk_often.end(), junk_.begin(), junk_.end());
    clean_often.insert(clean_often.end(), clean_.begin(), clean_.end());
  }
  int pid = trainer.start_mail(train_args("logistic", junk_often, clean_often));
  // Learners on the other host while train runs, moving messages train
  // learns to the other class and back.
  for (size_t round = 0; round < 4; round++) {
    std::vector<int> pids;
    for (size_t i = 0; i < 10; i++)
      pids.push_back(
          host.start_mail({"learn", i % 2 == 0 ? "--junk" : "--clean",
                           i % 2 == 0 ? clean_[i] : junk_[i]}));
    for (int learner : pids) {
      RunOutput r = host.finish(learner);
      EXPECT_EQ(r.status, 0) << r.err;
    }
  }
  RunOutput trained = trainer.finish(pid);
  EXPECT_EQ(trained.status, 0) << trained.out << trained.err;
  auto [junk, clean] = counters_with_model(host.run_mail({"stats"}));
  EXPECT_GE(junk, 10);
  EXPECT_GE(clean, 10);
  EXPECT_EQ(trainer.run_mail({"check"}).status, 0);
}

// train killed, or its server killed under it, at some moment of its run:
// each message's counts and model change are one step, so the model has
// learned what the counters say, whatever was cut off.
TEST_F(RedisStoreTest, AKilledTrainerOrServerLeavesTheModelWithTheCounts) {
  RedisTestServer kept;
  START_REDIS_OR_SKIP(kept, "", true);
  DataHome home;
  ASSERT_EQ(g_mkdir_with_parents(home.data_dir().c_str(), 0700), 0);
  write_file(home.data_dir() + "/store.conf", kept.store_conf("t"));
  auto agree = [&] {
    RunOutput stats = home.run_mail({"stats"});
    if (stats.status == 66) return;  // nothing learned yet
    counters_with_model(stats);
    EXPECT_EQ(home.run_mail({"check"}).status, 0);
  };
  // Each round trains with the classes the other way round, so that every
  // message is wrong and has work.
  auto train = [&](int round) {
    bool swapped = round % 2 == 1;
    return train_args("logistic", swapped ? clean_ : junk_,
                      swapped ? junk_ : clean_);
  };
  int cut = 0;
  for (int round = 0; round < 10 && cut == 0; round++) {
    std::string before = hashes("t", &kept);
    int pid = home.start_mail(train(round));
    g_usleep((10 << round) * 1000);
    kill(pid, SIGKILL);
    RunOutput r = home.finish(pid);
    agree();
    if (r.signal == SIGKILL && hashes("t", &kept) != before) cut++;
  }
  EXPECT_GT(cut, 0);
  cut = 0;
  for (int round = 0; round < 10 && cut == 0; round++) {
    int pid = home.start_mail(train(round));
    g_usleep((10 << round) * 1000);
    kept.kill();
    RunOutput r = home.finish(pid);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_TRUE(r.status == 0 || r.status == 75) << r.status << r.err;
    if (r.status == 75) {
      // Told once, and no message blamed for it.
      EXPECT_NE(r.err.find("brenvok-mail: the store cannot be reached: "
                           "redis " +
                           kept.address() + " namespace t: "),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find("cannot learn this message"), std::string::npos)
          << r.err;
      cut++;
    }
    std::string why;
    ASSERT_TRUE(kept.restart(&why)) << why;
    agree();
  }
  EXPECT_GT(cut, 0);
}

}  // namespace

namespace {

// Two hosts as two network namespaces of this machine joined by a virtual
// cable, the server on one of them, reached over TCP with a password.
class NetworkNamespaces {
 public:
  NetworkNamespaces() {
    int id = static_cast<int>(getpid() % 200) + 20;
    a_ = "brenvok-a-" + std::to_string(getpid());
    b_ = "brenvok-b-" + std::to_string(getpid());
    std::string subnet = "10.213." + std::to_string(id) + ".";
    server_ip_ = subnet + "1";
    std::string va = "bva" + std::to_string(getpid() % 100000);
    std::string vb = "bvb" + std::to_string(getpid() % 100000);
    const std::vector<std::string> steps = {
        "ip netns add " + a_,
        "ip netns add " + b_,
        "ip link add " + va + " type veth peer name " + vb,
        "ip link set " + va + " netns " + a_,
        "ip link set " + vb + " netns " + b_,
        "ip -n " + a_ + " addr add " + subnet + "1/24 dev " + va,
        "ip -n " + b_ + " addr add " + subnet + "2/24 dev " + vb,
        "ip -n " + a_ + " link set " + va + " up",
        "ip -n " + b_ + " link set " + vb + " up",
        "ip -n " + a_ + " link set lo up",
        "ip -n " + b_ + " link set lo up",
    };
    for (const std::string &step : steps) {
      if (system((step + " 2>/dev/null").c_str()) != 0) {
        why_ = "cannot make network namespaces (" + step + ")";
        return;
      }
    }
    ready_ = true;
  }
  ~NetworkNamespaces() {
    for (const std::string &ns : {a_, b_})
      (void)system(("ip netns del " + ns + " 2>/dev/null").c_str());
  }
  bool ready() const { return ready_; }
  const std::string &why() const { return why_; }
  const std::string &a() const { return a_; }
  const std::string &b() const { return b_; }
  const std::string &server_ip() const { return server_ip_; }

 private:
  std::string a_, b_, server_ip_, why_;
  bool ready_ = false;
};

TEST(RedisNetworkTest, TwoHostsInNetworkNamespacesShareOneStoreOverTcp) {
#ifndef BRENVOK_HAVE_HIREDIS
  GTEST_SKIP() << "this build has no Redis engine (hiredis)";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  gchar *ip = g_find_program_in_path("ip");
  gchar *server_program = g_find_program_in_path("redis-server");
  std::string ip_program = ip != nullptr ? ip : "";
  std::string redis = server_program != nullptr ? server_program : "";
  g_free(ip);
  g_free(server_program);
  if (redis.empty()) {
    if (redis_server_required()) FAIL() << "redis-server is not installed";
    GTEST_SKIP() << "redis-server is not installed";
  }
  if (ip_program.empty()) GTEST_SKIP() << "ip (iproute2) is not installed";
  NetworkNamespaces nets;
  if (!nets.ready()) GTEST_SKIP() << nets.why();

  DataHome mx, imap, files;
  const std::string password = "over-the-wire-secret";
  std::string port = "6390";
  std::vector<std::string> argv = {ip_program,
                                   "netns",
                                   "exec",
                                   nets.a(),
                                   redis,
                                   "--bind",
                                   nets.server_ip(),
                                   "--port",
                                   port,
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--requirepass",
                                   password,
                                   "--dir",
                                   mx.path()};
  std::vector<const char *> args;
  for (const std::string &a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GPid pid = 0;
  ASSERT_TRUE(
      g_spawn_async(nullptr, const_cast<gchar **>(args.data()), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD |
                                             G_SPAWN_STDOUT_TO_DEV_NULL |
                                             G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, &pid, nullptr));
  struct Stop {
    GPid pid;
    ~Stop() {
      kill(pid, SIGTERM);
      int status;
      waitpid(pid, &status, 0);
    }
  } stop{pid};

  // Each host's data directory names the server across the cable.
  const std::vector<std::string> junk = corpus("junk"), clean = corpus("clean");
  for (const DataHome *home : {&mx, &imap}) {
    ASSERT_EQ(g_mkdir_with_parents(home->data_dir().c_str(), 0700), 0);
    write_file(home->data_dir() + "/redis.pass", password + "\n");
    ASSERT_EQ(chmod((home->data_dir() + "/redis.pass").c_str(), 0600), 0);
    write_file(home->data_dir() + "/store.conf",
               "[store]\nengine=redis\nserver=" + nets.server_ip() + ":" +
                   port + "\nnamespace=site\npassword-file=redis.pass\n");
  }
  auto on = [&](const std::string &ns, const DataHome &home,
                const std::vector<std::string> &command) {
    return with(
        {"netns", "exec", ns, BRENVOK_MAIL_PROGRAM, "-D", home.data_dir()},
        command);
  };
  // The server needs a moment to listen.
  RunOutput up;
  for (int i = 0; i < 200; i++) {
    up = mx.finish(
        mx.start_other(ip_program.c_str(), on(nets.b(), imap, {"stats"})));
    if (up.status == 66) break;  // reached: no store yet
    g_usleep(20 * 1000);
  }
  ASSERT_EQ(up.status, 66) << up.err;

  // Learners on both hosts at once, each half of the corpus.
  std::vector<std::pair<const DataHome *, int>> runs;
  for (size_t i = 0; i < junk.size(); i++) {
    bool first = i < junk.size() / 2;
    const std::string &ns = first ? nets.a() : nets.b();
    const DataHome &home = first ? mx : imap;
    runs.push_back(
        {&home, home.start_other(ip_program.c_str(),
                                 on(ns, home, {"learn", "--junk", junk[i]}))});
    runs.push_back({&home, home.start_other(
                               ip_program.c_str(),
                               on(ns, home, {"learn", "--clean", clean[i]}))});
  }
  for (auto &[home, run_pid] : runs) {
    RunOutput r = home->finish(run_pid);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find(password), std::string::npos);
  }
  ASSERT_EQ(files.run_mail(with({"learn", "--junk"}, junk)).status, 0);
  ASSERT_EQ(files.run_mail(with({"learn", "--clean"}, clean)).status, 0);
  // The model's cells depend on the order the learners on both hosts
  // took turns in: they are left out.
  std::string expected = without_cells(files.run_mail({"dump"}).out);
  for (auto [ns, home] :
       {std::pair{nets.a(), &mx}, std::pair{nets.b(), &imap}}) {
    RunOutput dump = home->finish(
        home->start_other(ip_program.c_str(), on(ns, *home, {"dump"})));
    EXPECT_EQ(without_cells(dump.out), expected) << dump.err;
  }
  // What one host learned, the other classifies with.
  RunOutput classified = imap.finish(imap.start_other(
      ip_program.c_str(), on(nets.b(), imap, {"classify", junk[3]})));
  EXPECT_EQ(classified.out, files.run_mail({"classify", junk[3]}).out);
}

}  // namespace
