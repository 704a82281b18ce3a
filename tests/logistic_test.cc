// The logistic scorer through brenvok-mail: learning, forgetting, the
// verdicts and probabilities of classify, explain's features, stats and
// relearn-model, a message scored near its class that changes no weight,
// and a model file that is not one.
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e-util.h"

namespace {

// Two messages of one body word each, behind an X- header, which gives no
// token: each is one token and the ten 4-grams of its 13 bytes, five of
// them ("X-a:", "-a: ", "a: b", ": b\n", " b\n\n") shared.
//
// With n = 11 buckets each value is x = 1 / sqrt(11); at the rate 0.4 and
// G0 1e-5: learning junk from nothing: g = 0.5, G = (g x)^2 and w = 0.4 g x
// / sqrt(G + 1e-5) = 0.399912 in each of its eleven buckets. Learning the
// clean one then: z = x * 5 * 0.399912, g = -sigma(z); a shared bucket gets
// G = its G + (g x)^2 and w = 0.399912 + 0.4 g x / sqrt(G + 1e-5) =
// 0.0835599, one of its own w = -0.399947. So z(junk) = x (6 * 0.399912 +
// 5 * 0.0835599) and z(clean) = x (6 * -0.399947 + 5 * 0.0835599), with
// floats as the model keeps them: each step rounded to a float, then
// added to the float weight (computed in Python).
constexpr double kJunkZ = 0.8494393272403641;
constexpr double kJunkP = 0.7004495153429371;
constexpr double kCleanP = 0.35490195927210977;
constexpr double kNear = 1e-12;

class LogisticTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.path() + "/mail";
    g_mkdir(dir_.c_str(), 0700);
    junk_ = message("junk", "cash");
    clean_ = message("clean", "meet");
  }

  std::string message(const std::string &name, const std::string &body) {
    std::string path = dir_ + "/" + name + ".eml";
    std::string text = "X-a: b\n\n" + body + "\n";
    EXPECT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr));
    return path;
  }

  RunOutput mail(std::vector<std::string> args) {
    args.insert(args.begin(), {"-D", home_.data_dir()});
    return home_.run_mail(args);
  }

  void learn_both() {
    ASSERT_EQ(mail({"-q", "learn", "--junk", junk_}).status, 0);
    ASSERT_EQ(mail({"-q", "learn", "--clean", clean_}).status, 0);
  }

  // The verdict and probability classify --format=tsv gives a message.
  std::pair<std::string, double> tsv(const std::string &path,
                                     std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"classify", "--format=tsv",
                                     "--method=logistic"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(path);
    RunOutput r = mail(args);
    std::vector<std::string> f;
    gchar **parts = g_strsplit(r.out.c_str(), "\t", 3);
    for (gchar **p = parts; *p != nullptr; p++) f.push_back(*p);
    g_strfreev(parts);
    if (f.size() != 3) return {"(" + r.out + r.err + ")", -1};
    return {f[1], g_ascii_strtod(f[2].c_str(), nullptr)};
  }

  std::string model_line() {
    RunOutput r = mail({"stats"});
    size_t at = r.out.find("logistic.model: ");
    return at == std::string::npos
               ? r.out
               : r.out.substr(at, r.out.find('\n', at) - at);
  }

  DataHome home_;
  std::string dir_, junk_, clean_;
};

TEST_F(LogisticTest, ProbabilitiesAreTheHandComputedOnes) {
  learn_both();
  auto j = tsv(junk_);
  auto c = tsv(clean_);
  EXPECT_EQ(j.first, "uncertain");
  EXPECT_NEAR(j.second, kJunkP, kNear);
  EXPECT_EQ(c.first, "uncertain");
  EXPECT_NEAR(c.second, kCleanP, kNear);
  // The text output: six decimals, and one message's exit status.
  RunOutput r = mail({"classify", "--method=logistic", junk_});
  EXPECT_EQ(r.out, junk_ + ": uncertain 0.700450\n");
  EXPECT_EQ(r.status, 2);
  // The cut-offs decide the verdicts.
  r = mail({"classify", "--method=logistic", "--junk-cutoff=0.7", junk_});
  EXPECT_EQ(r.out, junk_ + ": junk 0.700450\n");
  EXPECT_EQ(r.status, 0);
  r = mail({"classify", "--method=logistic", "--junk-cutoff=0.71", junk_});
  EXPECT_EQ(r.status, 2);
  r = mail({"classify", "--method=logistic", "--clean-cutoff=0.36", clean_});
  EXPECT_EQ(r.out, clean_ + ": clean 0.354902\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(LogisticTest, ExplainShowsZAndTheLargestWeights) {
  learn_both();
  RunOutput r = mail({"explain", "--method=logistic", junk_});
  EXPECT_EQ(r.status, 2);
  // z in full precision on its own line, then the weights.
  std::string head = junk_ + ": uncertain 0.700450\n  z = ";
  ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  size_t z_end = r.out.find(' ', head.size());
  ASSERT_NE(z_end, std::string::npos);
  EXPECT_NEAR(
      g_ascii_strtod(r.out.substr(head.size(), z_end - head.size()).c_str(),
                     nullptr),
      kJunkZ, kNear);
  EXPECT_EQ(r.out.substr(z_end),
            " over 11 features (1 tokens, 10 4-grams)\n"
            "  weight     kind   feature\n"
            "  0.399912   4-gram \\n\\nca\n"
            "  0.399912   4-gram \\ncas\n"
            "  0.399912   4-gram ash\\n\n"
            "  0.399912   4-gram b\\n\\nc\n"
            "  0.399912   token  cash\n"
            "  0.399912   4-gram cash\n"
            "  0.083560   4-gram  b\\n\\n\n"
            "  0.083560   4-gram -a: \n"
            "  0.083560   4-gram : b\\n\n"
            "  0.083560   4-gram X-a:\n"
            "  0.083560   4-gram a: b\n");
}

TEST_F(LogisticTest, AMessageScoredNearItsClassChangesNoWeight) {
  // A junk message of 76 words: learned after one clean message, each of
  // its buckets gets w = 0.4 or so, so that a message sharing all but its
  // last word scores p = 0.99934, within 0.001 of junk (though near enough
  // to 0.999 that learning it would still move weights that a float tells
  // apart).
  std::string words;
  for (int i = 0; i < 75; i++) words += "w" + std::to_string(i) + " ";
  std::string first = message("first", words + "one");
  std::string second = message("second", words + "two");
  std::string third = message("third", words + "three");
  ASSERT_EQ(mail({"-q", "learn", "--clean", clean_}).status, 0);
  ASSERT_EQ(mail({"-q", "learn", "--junk", first}).status, 0);
  std::pair<std::string, double> before = tsv(third);
  EXPECT_EQ(before.first, "junk");
  EXPECT_GT(before.second, 0.999);
  EXPECT_LT(before.second, 0.9995);
  std::string model = home_.data_dir() + "/logistic.model";
  std::string bytes = read_file(model);
  // Learning the second as junk counts it and changes no weight: the
  // table is as it was, byte for byte, and so is every score.
  ASSERT_EQ(mail({"-q", "learn", "--junk", second}).status, 0);
  EXPECT_EQ(model_line(), "logistic.model: learned 2 junk, 1 clean");
  std::string after = read_file(model);
  ASSERT_EQ(after.size(), bytes.size());
  EXPECT_TRUE(
      after.compare(64, std::string::npos, bytes, 64, std::string::npos) == 0);
  EXPECT_EQ(tsv(third).second, before.second);
  // Learned as clean, far from its score, it moves the weights.
  ASSERT_EQ(mail({"-q", "learn", "--clean", third}).status, 0);
  EXPECT_LT(tsv(third).second, before.second);
  EXPECT_EQ(model_line(), "logistic.model: learned 2 junk, 2 clean");
}

TEST_F(LogisticTest, NothingLearnedIsUncertain) {
  ASSERT_EQ(mail({"-q", "learn", "--junk", junk_}).status, 0);
  // Only junk learned: no verdict yet.
  RunOutput r = mail({"classify", "--method=logistic", junk_});
  EXPECT_EQ(r.out, junk_ + ": uncertain 0.500000\n");
  EXPECT_EQ(model_line(), "logistic.model: learned 1 junk, 0 clean");
}

TEST_F(LogisticTest, ForgetTakesTheLearningBack) {
  learn_both();
  // The last learned first: each is taken back exactly, within rounding.
  ASSERT_EQ(mail({"-q", "forget", clean_}).status, 0);
  EXPECT_EQ(model_line(), "logistic.model: learned 1 junk, 0 clean");
  ASSERT_EQ(mail({"-q", "forget", junk_}).status, 0);
  EXPECT_EQ(model_line(), "logistic.model: learned 0 junk, 0 clean");
  // Back to nothing: learning both again gives the same probabilities.
  learn_both();
  EXPECT_NEAR(tsv(junk_).second, kJunkP, 1e-7);
  EXPECT_NEAR(tsv(clean_).second, kCleanP, 1e-7);
  // Forgetting one learned before another is an approximation: the
  // weights have moved since. Here it overshoots a little.
  ASSERT_EQ(mail({"-q", "forget", junk_}).status, 0);
  ASSERT_EQ(mail({"-q", "learn", "--junk", junk_}).status, 0);
  auto again = tsv(junk_);
  EXPECT_GT(again.second, 0.5);
  EXPECT_NE(again.second, kJunkP);
  // Moving a message to the other class unlearns it, then learns it: no
  // junk is left, and the model gives no verdict.
  ASSERT_EQ(mail({"-q", "learn", "--clean", junk_}).status, 0);
  EXPECT_EQ(model_line(), "logistic.model: learned 0 junk, 2 clean");
  EXPECT_EQ(tsv(junk_), std::make_pair(std::string("uncertain"), 0.5));
}

TEST_F(LogisticTest, StatsAndRelearnModelForCountsTheModelNeverSaw) {
  // brenvok learns the counts only.
  ASSERT_EQ(home_.run({"-j", junk_}).status, 0);
  ASSERT_EQ(mail({"-q", "learn", "--clean", clean_}).status, 0);
  EXPECT_EQ(model_line(),
            "logistic.model: learned 0 junk, 1 clean (the counters: 1 junk, "
            "1 clean; relearn-model rebuilds it)");
  // brenvok keeps no ledger: learn it here too, which the ledger records
  // and which skips nothing in the counts the model has not.
  ASSERT_EQ(mail({"-q", "learn", "--junk", "--force", junk_}).status, 0);
  std::string other = message("other", "zzzz");
  RunOutput r = mail({"relearn-model", junk_, clean_, other});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "relearned the model from 2 messages (1 junk, 1 clean), 1 "
            "skipped (not in the ledger), 0 failed\n");
  EXPECT_EQ(model_line(),
            "logistic.model: learned 1 junk, 1 clean (the counters: 2 junk, "
            "1 clean; relearn-model rebuilds it)");
  // The model relearned in the order given: the hand-computed one.
  EXPECT_NEAR(tsv(junk_).second, kJunkP, kNear);
  EXPECT_NEAR(tsv(clean_).second, kCleanP, kNear);
}

TEST_F(LogisticTest, AModelFileThatIsNoneIsRefused) {
  learn_both();
  std::string path = home_.data_dir() + "/logistic.model";
  struct Case {
    std::string bytes, why;
  };
  std::string whole = read_file(path);
  const Case cases[] = {
      {"junk_words_sum=1\n" + std::string(80, '\n'),
       "not a model file of brenvok's logistic scorer"},
      {whole.substr(0, whole.size() / 2),
       "not a whole model: the file is cut short"},
      {whole.substr(0, 20),
       "not a whole model: cut short before the end of its header"},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(g_file_set_contents(path.c_str(), c.bytes.data(),
                                    static_cast<gssize>(c.bytes.size()),
                                    nullptr));
    std::string said = "brenvok-mail: " + path + ": " + c.why + "\n";
    RunOutput r = mail({"classify", "--method=logistic", junk_});
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, said);
    r = mail({"explain", "--method=logistic", junk_});
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(r.err, said);
    // Learning refuses before anything changes.
    r = mail({"-q", "learn", "--junk", message("more", "more")});
    EXPECT_EQ(r.status, 74);
    EXPECT_EQ(r.err, said);
    EXPECT_EQ(read_file(path), c.bytes);
    // The other methods do not read it.
    r = mail({"classify", "--method=designed", junk_});
    EXPECT_EQ(r.out, junk_ + ": uncertain 0.599000\n");
    EXPECT_EQ(r.err, "");
  }
  RunOutput r = mail({"stats"});
  EXPECT_NE(r.out.find("logistic.model: cannot be read: " + path +
                       ": not a whole model: cut short before the end of its "
                       "header\n"),
            std::string::npos)
      << r.out;
}

TEST_F(LogisticTest, OptionsOfOtherMethodsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--method=logistic", "--robs=1"}, "--robs needs --method=fisher"},
      {{"--method=logistic", "--junk-cutoff=0.2", "--clean-cutoff=0.3"},
       "--clean-cutoff must lie below --junk-cutoff"},
      {{"--method=designed", "--junk-cutoff=0.5"},
       "--junk-cutoff needs --method=fisher or --method=logistic"},
      {{"--method=bogus"},
       "--method: unknown method 'bogus' (designed, fisher or logistic)"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"classify"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(junk_);
    RunOutput r = mail(args);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, "brenvok-mail classify: " + c.err +
                         "\nTry 'brenvok-mail classify --help'.\n");
  }
}

}  // namespace
