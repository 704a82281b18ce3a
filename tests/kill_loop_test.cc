// Kills at random moments of every program run that writes the store:
// brenvok -j, brenvok-mail learn, train, load --replace, compact, prune and
// repair, on a store learned from corpus mail. After each kill a delivery
// gets its verdict, check finds nothing wrong, and the store is one the
// killed run could have left had it stopped between two of its steps.
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e-util.h"
#include "tests/mail-e2e-util.h"

namespace {

const char *const kStoreFiles[] = {"junk.db",    "clean.db",       "seen.db",
                                   "status.dat", "logistic.model", "journal"};

std::vector<std::string> corpus(const char *kind) {
  return eml_files_in(fixture(std::string("corpus/") + kind));
}

gint64 now() { return g_get_monotonic_time(); }

int learned_count(const std::string &dump, const char *key) {
  size_t at = dump.find(std::string(key) + "=");
  return at == std::string::npos ? -1
                                 : atoi(dump.c_str() + at + strlen(key) + 1);
}

class KillLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    junk_ = corpus("junk");
    clean_ = corpus("clean");
    ASSERT_EQ(junk_.size(), 40u);
    ASSERT_EQ(clean_.size(), 40u);
    // The base store: the first ten of each class, learned with the ledger.
    for (const char *kind : {"--junk", "--clean"}) {
      std::vector<std::string> args = {"-D", base_.data_dir(), "-q", "learn",
                                       kind};
      const auto &files = kind[2] == 'j' ? junk_ : clean_;
      args.insert(args.end(), files.begin(), files.begin() + 10);
      RunOutput r = base_.run_mail(args);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    base_dump_ = dump(base_);
    message_ = read_file(clean_[39]);
  }

  // A fresh data home holding a copy of from's store.
  void copy_store(const DataHome &from, const DataHome &to) {
    g_mkdir_with_parents(to.data_dir().c_str(), 0700);
    for (const char *name : kStoreFiles) {
      std::string src = from.data_dir() + "/" + name;
      if (!g_file_test(src.c_str(), G_FILE_TEST_EXISTS)) continue;
      std::string bytes = read_file(src);
      std::string dst = to.data_dir() + "/" + name;
      ASSERT_TRUE(g_file_set_contents(dst.c_str(), bytes.data(),
                                      static_cast<gssize>(bytes.size()),
                                      nullptr));
    }
  }

  std::string dump(const DataHome &home) {
    RunOutput r = home.run_mail({"-D", home.data_dir(), "dump"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  bool has_journal(const DataHome &home) {
    return g_file_test((home.data_dir() + "/journal").c_str(),
                       G_FILE_TEST_EXISTS);
  }

  // The ledger's line of check's report ("seen.db: N learned messages").
  std::string ledger_line(const DataHome &home) {
    RunOutput r = home.run_mail({"-D", home.data_dir(), "check"});
    size_t at = r.out.find("seen.db: ");
    if (at == std::string::npos) return "";
    return r.out.substr(at, r.out.find('\n', at) - at);
  }

  // What a delivery and check say of the store right after a kill.
  void expect_store_serves(const DataHome &home) {
    RunOutput f = home.run_mail(
        {"-D", home.data_dir(), "filter", "--log=stderr", "--timeout=20"},
        message_);
    // Putting right what the kill left may be logged; passing the message
    // on without a verdict may not happen.
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.err.find("passes unchanged"), std::string::npos) << f.err;
    EXPECT_NE(f.out.find("\nX-Brenvok: "), std::string::npos)
        << f.out.substr(0, 120);
    EXPECT_FALSE(has_journal(home)) << "the delivery put the store right";
    RunOutput c = home.run_mail({"-D", home.data_dir(), "check"});
    EXPECT_EQ(c.status, 0) << c.out << c.err;
  }

  // Runs start (which starts the command in home and returns its pid) to
  // its end once, untimed by a kill, for how long it takes; then kills
  // times copies of from's store at random moments of it, calling after
  // with each killed store. Returns how many kills found a batch or a
  // replacement cut off (a journal left).
  int kill_loop(const DataHome &from, int times,
                const std::function<int(const DataHome &)> &start,
                const std::function<void(const DataHome &)> &after) {
    gint64 took;
    {
      DataHome home;
      copy_store(from, home);
      gint64 t0 = now();
      RunOutput r = home.finish(start(home));
      took = std::max<gint64>(now() - t0, 1000);
      EXPECT_EQ(r.status, 0) << r.err;
    }
    std::mt19937 random(20270102);
    std::uniform_int_distribution<gint64> at(took / 10, took);
    int cut = 0;
    for (int i = 0; i < times; i++) {
      SCOPED_TRACE("kill " + std::to_string(i));
      DataHome home;
      copy_store(from, home);
      int pid = start(home);
      usleep(static_cast<useconds_t>(at(random)));
      kill(pid, SIGKILL);
      home.finish(pid);
      if (has_journal(home)) cut++;
      expect_store_serves(home);
      after(home);
      if (HasFailure()) break;
    }
    RecordProperty("kills_that_cut_a_step_off", cut);
    return cut;
  }

  // Leaves in home the store of a learner (brenvok -c) killed inside a
  // batch: the base store, some batches, and the journal of the cut-off one.
  void tear(const DataHome &home) {
    std::vector<std::string> args = {"-c"};
    for (int round = 0; round < 3; round++)
      args.insert(args.end(), clean_.begin(), clean_.end());
    std::mt19937 random(7);
    for (int tries = 0; tries < 200 && !has_journal(home); tries++) {
      g_unlink((home.data_dir() + "/journal").c_str());
      copy_store(base_, home);
      int pid = home.start(args);
      usleep(std::uniform_int_distribution<useconds_t>(2000, 60000)(random));
      kill(pid, SIGKILL);
      home.finish(pid);
    }
    ASSERT_TRUE(has_journal(home)) << "no kill came inside a batch";
  }

  std::vector<std::string> junk_, clean_;
  DataHome base_;
  std::string base_dump_, message_;
};

// learn: running the same command again gives the store of a run that was
// never killed.
TEST_F(KillLoopTest, LearnKilledThenRunAgainGivesTheUninterruptedStore) {
  std::vector<std::string> args = {"-q", "learn", "--junk"};
  args.insert(args.end(), junk_.begin(), junk_.end());
  args.insert(args.end(), clean_.begin() + 10, clean_.end());
  auto start = [&](const DataHome &home) {
    std::vector<std::string> a = {"-D", home.data_dir()};
    a.insert(a.end(), args.begin(), args.end());
    return home.start_mail(a);
  };
  DataHome whole;
  copy_store(base_, whole);
  ASSERT_EQ(whole.finish(start(whole)).status, 0);
  const std::string expected = dump(whole);
  const std::string expected_ledger = ledger_line(whole);
  // The logistic model learns in the same batches: a model ahead of the
  // counts or behind them would learn some message twice or never.
  const std::string expected_model =
      read_file(whole.data_dir() + "/logistic.model");
  ASSERT_EQ(expected_model.size(), 64u + 8u * (1u << 20));
  int cut = kill_loop(base_, 25, start, [&](const DataHome &home) {
    RunOutput again = home.finish(start(home));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(dump(home) == expected);
    EXPECT_EQ(ledger_line(home), expected_ledger);
    EXPECT_TRUE(read_file(home.data_dir() + "/logistic.model") ==
                expected_model);
  });
  EXPECT_GT(cut, 0) << "no kill came inside a batch";
}

// brenvok -j: the store holds exactly the first messages of the run, as a
// run of those alone leaves it.
TEST_F(KillLoopTest, BrenvokLearnKilledLeavesTheStoreOfTheMessagesBefore) {
  std::vector<std::string> files;
  for (int round = 0; round < 3; round++)
    files.insert(files.end(), junk_.begin(), junk_.end());
  auto start = [&](const DataHome &home) {
    std::vector<std::string> a = {"-j"};
    a.insert(a.end(), files.begin(), files.end());
    return home.start(a);
  };
  const int before = learned_count(base_dump_, "junk_learn_count");
  int cut = kill_loop(base_, 20, start, [&](const DataHome &home) {
    std::string got = dump(home);
    int k = learned_count(got, "junk_learn_count") - before;
    ASSERT_GE(k, 0);
    ASSERT_LE(k, static_cast<int>(files.size()));
    DataHome prefix;
    copy_store(base_, prefix);
    if (k > 0) {
      std::vector<std::string> a = {"-j"};
      a.insert(a.end(), files.begin(), files.begin() + k);
      ASSERT_EQ(prefix.run(a).status, 0);
    }
    EXPECT_TRUE(got == dump(prefix)) << "after " << k << " messages";
  });
  EXPECT_GT(cut, 0) << "no kill came inside a batch";
}

// train: whatever it had learned is whole, the logistic model with the
// counts of the same messages, and training again ends; so when the model
// decides what to learn.
TEST_F(KillLoopTest, TrainKilledLeavesAStoreThatAgreesWithItself) {
  std::string junk_dir = base_.path() + "/train-junk";
  std::string clean_dir = base_.path() + "/train-clean";
  for (const auto &[dir, files] :
       {std::pair{junk_dir, &junk_}, std::pair{clean_dir, &clean_}}) {
    g_mkdir(dir.c_str(), 0700);
    for (const std::string &f : *files) {
      std::string bytes = read_file(f);
      std::string to = dir + "/" + f.substr(f.rfind('/') + 1);
      g_file_set_contents(to.c_str(), bytes.data(),
                          static_cast<gssize>(bytes.size()), nullptr);
    }
  }
  // stats says when the model learned other messages than the counters.
  auto model_agrees = [](const DataHome &home) {
    RunOutput s = home.run_mail({"-D", home.data_dir(), "stats"});
    EXPECT_NE(s.out.find("\nlogistic.model: learned "), std::string::npos)
        << s.out;
    EXPECT_EQ(s.out.find("(the counters:"), std::string::npos) << s.out;
  };
  for (const char *method : {"designed", "logistic"}) {
    SCOPED_TRACE(method);
    auto start = [&](const DataHome &home) {
      return home.start_mail({"-D", home.data_dir(), "-q", "train",
                              std::string("--method=") + method,
                              "--junk=" + junk_dir, "--clean=" + clean_dir,
                              "--margin=0.09"});
    };
    kill_loop(
        base_, method[0] == 'd' ? 15 : 8, start, [&](const DataHome &home) {
          model_agrees(home);
          RunOutput again = home.finish(start(home));
          EXPECT_EQ(again.status, 0) << again.err;
          EXPECT_EQ(home.run_mail({"-D", home.data_dir(), "check"}).status, 0);
          model_agrees(home);
        });
  }
}

// load --replace, compact and prune: the store is all old or all new,
// status.dat and the ledger with it.
TEST_F(KillLoopTest, ReplacementsKilledLeaveAllOldOrAllNew) {
  // A dump of another store to load: the base with all the junk learned.
  DataHome other;
  copy_store(base_, other);
  {
    std::vector<std::string> a = {"-D", other.data_dir(), "-q", "learn",
                                  "--junk"};
    a.insert(a.end(), junk_.begin(), junk_.end());
    ASSERT_EQ(other.run_mail(a).status, 0);
  }
  const std::string loaded = dump(other);
  const std::string dump_file = base_.path() + "/other.dump";
  ASSERT_TRUE(
      g_file_set_contents(dump_file.c_str(), loaded.c_str(), -1, nullptr));
  const std::string base_ledger = ledger_line(base_);
  ASSERT_NE(base_ledger, "");

  kill_loop(
      base_, 12,
      [&](const DataHome &home) {
        return home.start_mail(
            {"-D", home.data_dir(), "-q", "load", "--replace", dump_file});
      },
      [&](const DataHome &home) {
        std::string got = dump(home);
        if (got == loaded) {
          EXPECT_EQ(ledger_line(home), "seen.db: 0 learned messages");
        } else {
          EXPECT_TRUE(got == base_dump_) << "neither the old store nor the new";
          EXPECT_EQ(ledger_line(home), base_ledger);
        }
      });

  kill_loop(
      base_, 10,
      [&](const DataHome &home) {
        return home.start_mail({"-D", home.data_dir(), "-q", "compact"});
      },
      [&](const DataHome &home) { EXPECT_TRUE(dump(home) == base_dump_); });

  DataHome pruned;
  copy_store(base_, pruned);
  ASSERT_EQ(
      pruned.run_mail({"-D", pruned.data_dir(), "-q", "prune", "--max-count=1"})
          .status,
      0);
  const std::string pruned_dump = dump(pruned);
  ASSERT_NE(pruned_dump, base_dump_);
  kill_loop(
      base_, 10,
      [&](const DataHome &home) {
        return home.start_mail(
            {"-D", home.data_dir(), "-q", "prune", "--max-count=1"});
      },
      [&](const DataHome &home) {
        std::string got = dump(home);
        EXPECT_TRUE(got == base_dump_ || got == pruned_dump);
      });
}

// repair of a store a killed learner left: the learner's batch is taken
// back whether repair finished or not.
TEST_F(KillLoopTest, RepairKilledLeavesTheStoreBeforeTheCutOffBatch) {
  DataHome torn;
  ASSERT_NO_FATAL_FAILURE(tear(torn));
  // The store as the batches before the cut-off one left it.
  DataHome before;
  copy_store(torn, before);
  expect_store_serves(before);
  const std::string expected = dump(before);

  kill_loop(
      torn, 10,
      [&](const DataHome &home) {
        return home.start_mail({"-D", home.data_dir(), "-q", "repair"});
      },
      [&](const DataHome &home) { EXPECT_TRUE(dump(home) == expected); });
}

// A reader that may not write the store cannot take a cut-off batch back:
// the delivery passes unchanged and its log line says why and what to run;
// the owner's next run puts the store right.
TEST_F(KillLoopTest, AReaderThatMayNotTakeABatchBackPassesTheMailAndSaysWhy) {
  DataHome torn;
  ASSERT_NO_FATAL_FAILURE(tear(torn));
  DataHome reader;
  copy_store(torn, reader);
  ASSERT_EQ(g_mkdir((reader.data_dir() + "/tmp").c_str(), 0777), 0);
  if (!reader.run_unprivileged())
    GTEST_SKIP() << "runs as root, which no permission stops, and cannot run "
                    "the programs as another user";
  for (const char *name : kStoreFiles)
    chmod((reader.data_dir() + "/" + name).c_str(), 0444);
  ASSERT_EQ(chmod(reader.data_dir().c_str(), 0555), 0);
  const std::string dir = reader.data_dir();

  RunOutput f =
      reader.run_mail({"-D", dir, "filter", "--log=stderr"}, message_);
  EXPECT_EQ(f.status, 0);
  EXPECT_TRUE(f.out == message_) << "the message passes unchanged";
  EXPECT_EQ(f.err, "brenvok-mail: a learning run in " + dir +
                       " was cut off and what it half wrote cannot be taken "
                       "back (permission denied); run \"brenvok-mail check\" "
                       "as the owner of the databases; the message passes "
                       "unchanged\n");
  EXPECT_TRUE(has_journal(reader));

  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  for (const char *name : kStoreFiles) chmod((dir + "/" + name).c_str(), 0644);
  expect_store_serves(reader);
}

}  // namespace
