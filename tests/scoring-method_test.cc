// brenvok-mail's two scoring methods through the built programs: brenvok
// learns, brenvok-mail classifies the same databases with the designed
// method or Fisher's.
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e-util.h"

namespace {

// Expected indicators, computed with Python's mpmath at 40 digits from
// f = (s x + n p) / (s + n) (s = 0.0178, x = 0.52) and
// I = (1 + Q(-2 sum ln f, 2k) - Q(-2 sum ln(1 - f), 2k)) / 2; with one
// token I = f.
constexpr double kCashOnly = 0.99160542346236981725;      // j = 1, c = 0
constexpr double kMeetingOnly = 0.009094124582432697976;  // j = 0, c = 1
constexpr double kCashAndMeeting = 0.5016608626472459716;
constexpr double kCashTwice =
    0.99955764087335475503;  // two tokens at kCashOnly
// The programs' doubles may differ from these in the last bits.
constexpr double kUlps = 4e-16;

class ScoringMethodTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.path() + "/mail";
    g_mkdir(dir_.c_str(), 0700);
    // One junk message with the word cash, one clean one with meeting; an
    // X- header gives no token, so each message is exactly its body words.
    ASSERT_EQ(home_.run({"-j", message("junk", "cash")}).status, 0);
    ASSERT_EQ(home_.run({"-c", message("clean", "meeting")}).status, 0);
  }

  std::string message(const std::string &name, const std::string &body) {
    std::string path = dir_ + "/" + name + ".eml";
    std::string text = "X-Test: " + name + "\n\n" + body + "\n";
    g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr);
    return path;
  }

  // The fields of a tsv line "source\tverdict\tprob\n".
  static std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> out;
    gchar **parts = g_strsplit(line.c_str(), "\t", -1);
    for (gchar **p = parts; *p != nullptr; p++) out.push_back(*p);
    g_strfreev(parts);
    if (!out.empty() && !out.back().empty() && out.back().back() == '\n')
      out.back().pop_back();
    return out;
  }

  DataHome home_;
  std::string dir_;
};

TEST_F(ScoringMethodTest, FisherVerdictsAndFullPrecisionProbabilities) {
  static const struct {
    const char *body;
    const char *verdict;
    double prob;
    int status;
  } cases[] = {
      {"cash", "junk", kCashOnly, 0},
      {"Cash CASH!", "junk", kCashTwice, 0},  // two tokens, both found as cash
      {"meeting", "clean", kMeetingOnly, 1},
      {"cash meeting", "uncertain", kCashAndMeeting, 2},
      {"never seen", "uncertain", 0.5, 2},  // f = x is too near 0.5
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    std::string path = message("m", c.body);
    RunOutput r = home_.run_mail({"-q", "classify", "--method=fisher",
                                  "--junk-cutoff=0.99", "--clean-cutoff=0.45",
                                  "--format=tsv", path});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> f = fields(r.out);
    ASSERT_EQ(f.size(), 3u) << r.out;
    EXPECT_EQ(f[0], path);
    EXPECT_EQ(f[1], c.verdict);
    EXPECT_NEAR(g_ascii_strtod(f[2].c_str(), nullptr), c.prob, kUlps);
    // %.17g: as many digits as the double holds.
    if (c.prob != 0.5) {
      EXPECT_GE(f[2].size(), 18u) << f[2];
    }
  }
}

TEST_F(ScoringMethodTest, FisherIsTheDefaultAndDesignedAgreesWithBrenvok) {
  // The designed method: cash alone, seen once, is 0.599 (uncertain).
  std::string path = message("m", "cash");
  RunOutput brenvok = home_.run({path});
  EXPECT_EQ(brenvok.out, path +
                             ": This mail could not be classified (prob: "
                             "0.599000)\n");
  EXPECT_EQ(brenvok.status, 2);
  std::vector<std::string> args = {"-q", "classify", "--method=designed", path};
  RunOutput text = home_.run_mail(args);
  EXPECT_EQ(text.out, path + ": uncertain 0.599000\n");
  EXPECT_EQ(text.status, 2);
  args.insert(args.begin() + 2, "--format=json");
  RunOutput json = home_.run_mail(args);
  EXPECT_EQ(json.out, "{\"source\":\"" + path +
                          "\",\"verdict\":\"uncertain\",\"prob\":"
                          "0.59899999999999998}\n");
  // Fisher's f of cash, below the default junk cut-off of 0.99999925.
  for (std::vector<std::string> method :
       {std::vector<std::string>{},
        std::vector<std::string>{"--method=fisher"}}) {
    std::vector<std::string> fisher_args = {"-q", "classify"};
    fisher_args.insert(fisher_args.end(), method.begin(), method.end());
    fisher_args.push_back(path);
    RunOutput fisher = home_.run_mail(fisher_args);
    EXPECT_EQ(fisher.out, path + ": uncertain 0.991605\n");
    EXPECT_EQ(fisher.status, 2);
  }
  RunOutput junk =
      home_.run_mail({"-q", "classify", "--junk-cutoff=0.99", path});
  EXPECT_EQ(junk.out, path + ": junk 0.991605\n");
}

TEST_F(ScoringMethodTest, ParametersChangeTheVerdict) {
  std::string cash = message("cash", "cash");
  std::string unseen = message("unseen", "unseen");
  static const struct {
    std::vector<std::string> options;
    bool unseen;  // the message of a token never seen, else cash
    const char *verdict;
    double prob;
  } cases[] = {
      {{}, false, "junk", kCashOnly},
      // Raising the junk cut-off past f leaves cash uncertain.
      {{"--junk-cutoff=0.995"}, false, "uncertain", kCashOnly},
      {{"--clean-cutoff=0.95", "--junk-cutoff=0.999"},
       false,
       "uncertain",
       kCashOnly},
      // A lower x makes a token never seen count, and lean clean.
      {{"--robx=0.2"}, true, "clean", 0.2},
      // With min-dev 0.5 nothing is far enough from 0.5 to combine.
      {{"--min-dev=0.5"}, false, "uncertain", 0.5},
      // A stronger belief in x pulls a token seen once toward it:
      // (1 * 0.52 + 1) / 2.
      {{"--robs=1"}, false, "uncertain", 0.76},
  };
  for (const auto &c : cases) {
    std::string path = c.unseen ? unseen : cash;
    std::vector<std::string> args = {"-q",
                                     "classify",
                                     "--method=fisher",
                                     "--junk-cutoff=0.99",
                                     "--clean-cutoff=0.45",
                                     "--format=tsv"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(path);
    RunOutput r = home_.run_mail(args);
    std::vector<std::string> f = fields(r.out);
    ASSERT_EQ(f.size(), 3u) << r.out;
    std::string what = c.options.empty() ? "defaults" : c.options[0];
    EXPECT_EQ(f[1], c.verdict) << what;
    EXPECT_NEAR(g_ascii_strtod(f[2].c_str(), nullptr), c.prob, kUlps) << what;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ScoringMethodTest, BadMethodsAndParametersAreUsageErrors) {
  std::string path = message("m", "cash");
  static const struct {
    std::vector<std::string> options;
    const char *complaint;
  } cases[] = {
      {{"--method=robinson"},
       "--method: unknown method 'robinson' (designed, fisher or logistic)"},
      {{"--method=designed", "--robs=1"}, "--robs needs --method=fisher"},
      {{"--method=designed", "--min-dev=0.2"},
       "--min-dev needs --method=fisher"},
      {{"--method=fisher", "--robx=half"}, "--robx needs a number, not 'half'"},
      {{"--method=fisher", "--robx=1.5"}, "--robx must lie between 0 and 1"},
      {{"--method=fisher", "--robs=-1"}, "--robs must be at least 0"},
      {{"--method=fisher", "--min-dev=0.7"},
       "--min-dev must lie between 0 and 0.5"},
      {{"--method=fisher", "--junk-cutoff=0.4"},
       "--clean-cutoff must lie below --junk-cutoff"},
      {{"--method=fisher", "--clean-cutoff=nan"},
       "--clean-cutoff needs a number, not 'nan'"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"classify"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(path);
    RunOutput r = home_.run_mail(args);
    EXPECT_EQ(r.status, 64) << c.complaint;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("brenvok-mail classify: ") + c.complaint +
                         "\nTry 'brenvok-mail classify --help'.\n");
  }
}

TEST_F(ScoringMethodTest, FisherNeverWritesTheDatabases) {
  const char *files[] = {"junk.db", "clean.db", "status.dat"};
  std::vector<std::string> before;
  for (const char *f : files)
    before.push_back(read_file(home_.data_dir() + "/" + f));
  std::string a = message("a", "cash Cash meeting");
  std::string b = message("b", "unseen words only");
  RunOutput r = home_.run_mail({"-q", "classify", "--method=fisher", a, b});
  EXPECT_EQ(r.status, 0) << r.err;
  for (size_t i = 0; i < std::size(files); i++)
    EXPECT_EQ(read_file(home_.data_dir() + "/" + files[i]), before[i])
        << files[i];
}

// H and S of "cash meeting" (mpmath, as above).
constexpr double kCashMeetingH = 0.051478527338067232233;
constexpr double kCashMeetingS = 0.04815680204357528903;

TEST_F(ScoringMethodTest, ExplainShowsEveryTokensFAndWhetherItCounted) {
  std::string path = message("m", "cash meeting unseen");
  RunOutput r =
      home_.run_mail({"explain", "--method=fisher", "--junk-cutoff=0.99",
                      "--clean-cutoff=0.45", path});
  EXPECT_EQ(r.status, 2) << r.err;
  // The tails are checked as numbers, the rest as text.
  size_t h = r.out.find("H = "), comma = r.out.find(", S = ");
  size_t eol = r.out.find('\n', comma);
  ASSERT_NE(eol, std::string::npos) << r.out;
  std::string h_text = r.out.substr(h + 4, comma - h - 4);
  std::string s_text = r.out.substr(comma + 6, eol - comma - 6);
  EXPECT_NEAR(g_ascii_strtod(h_text.c_str(), nullptr), kCashMeetingH, 1e-15);
  // 1 - f of cash carries the rounding of f itself: 1e-14 relative.
  EXPECT_NEAR(g_ascii_strtod(s_text.c_str(), nullptr), kCashMeetingS, 1e-15);
  std::string head = path +
                     ": uncertain 0.501661\n"
                     "  2 of 3 tokens combined (at least 0.1 from 0.5), H = " +
                     h_text + ", S = " + s_text +
                     "\n"
                     "  f           junk   clean  used  token                  "
                     "        form\n"
                     "  0.991605       1       0  yes   cash                   "
                     "        \n"
                     "  0.009094       0       1  yes   meeting                "
                     "        \n";
  EXPECT_EQ(r.out, head +
                       "  (1 nearer to 0.5, not combined: --all lists "
                       "them)\n");

  RunOutput all = home_.run_mail({"explain", "--method=fisher", "--all", path});
  EXPECT_EQ(all.out, head +
                         "  0.520000       0       0  no    unseen             "
                         "            unseen\n");
  // A token found through a simpler form names it.
  std::string upper = message("u", "CASH!!");
  RunOutput u =
      home_.run_mail({"explain", "--method=fisher", "--junk-cutoff=0.99",
                      "--clean-cutoff=0.45", upper});
  EXPECT_NE(u.out.find("  0.991605       1       0  yes   CASH!!             "
                       "            as cash\n"),
            std::string::npos)
      << u.out;
  EXPECT_EQ(u.status, 0);
}

TEST_F(ScoringMethodTest, FilterAddsTheVerdictOfTheChosenMethod) {
  // A forged field goes; the one token is cash.
  const std::string message = "X-Test: f\r\nX-Brenvok: junk\r\n\r\ncash\r\n";
  const std::string rest = "X-Test: f\r\n\r\ncash\r\n";
  RunOutput fisher =
      home_.run_mail({"filter", "--method=fisher", "--junk-cutoff=0.99",
                      "--clean-cutoff=0.45"},
                     message);
  EXPECT_EQ(fisher.status, 0) << fisher.err;
  EXPECT_EQ(fisher.out, "X-Brenvok: junk; prob=0.991605\r\n" + rest);
  RunOutput designed = home_.run_mail({"filter", "--method=designed"}, message);
  EXPECT_EQ(designed.out, "X-Brenvok: uncertain; prob=0.599000\r\n" + rest);
  RunOutput strict = home_.run_mail(
      {"filter", "--method=fisher", "--junk-cutoff=0.995"}, message);
  EXPECT_EQ(strict.out, "X-Brenvok: uncertain; prob=0.991605\r\n" + rest);
  RunOutput bad =
      home_.run_mail({"filter", "--method=designed", "--robx=0.3"}, message);
  EXPECT_EQ(bad.status, 64);
  EXPECT_EQ(bad.err,
            "brenvok-mail filter: --robx needs --method=fisher\n"
            "Try 'brenvok-mail filter --help'.\n");
}

TEST(ScoringMethodNothingLearned, FisherIsUncertainAtOneHalf) {
  DataHome home;
  std::string dir = home.path() + "/mail";
  g_mkdir(dir.c_str(), 0700);
  std::string junk = dir + "/junk.eml";
  g_file_set_contents(junk.c_str(), "X-Test: 1\n\ncash\n", -1, nullptr);
  // Junk learned, nothing clean yet.
  ASSERT_EQ(home.run({"-j", junk}).status, 0);
  RunOutput r = home.run_mail(
      {"-q", "classify", "--method=fisher", "--format=tsv", junk});
  EXPECT_EQ(r.out, junk + "\tuncertain\t0.5\n");
  EXPECT_EQ(r.status, 2);
}

TEST(ScoringMethodRealMail, SamplesAreJudgedAlikeByBothMethods) {
  DataHome home;
  std::string samples = fixture("../../samples");
  ASSERT_EQ(home.run({"-c", samples + "/clean-1.eml", samples + "/clean-2.eml"})
                .status,
            0);
  ASSERT_EQ(
      home.run({"-j", samples + "/junk-1.eml", samples + "/junk-2.eml"}).status,
      0);
  std::string junk = samples + "/unknown-junk.eml";
  std::string clean = samples + "/unknown-clean.eml";
  for (const char *method : {"--method=designed", "--method=fisher"}) {
    SCOPED_TRACE(method);
    RunOutput r = home.run_mail({"-q", "classify", method, junk, clean});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(junk + ": junk "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(clean + ": clean "), std::string::npos) << r.out;
  }
}

}  // namespace
