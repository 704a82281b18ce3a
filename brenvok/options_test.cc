/*
 * Checks parse_options through the local parse helper, which takes only the arguments after the
 * program name. The first test runs a table of command lines that must all end in kRun; the others
 * cover the flags, the engine name and the two early stops.
 */
#include "brenvok/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// parse_options starts at index 1, so a program name must fill index 0. args is a copy, which
// leaves the table rows unchanged.
Options parse(std::vector<const char *> args) {
  args.insert(args.begin(), "brenvok");
  return parse_options(static_cast<int>(args.size()), args.data());
}

TEST(OptionsTest, ModesFlagsAndFiles) {
  static const struct {
    std::vector<const char *> args;
    Mode mode;
    std::vector<std::string> files;
  } cases[] = {
      {{}, Mode::kClassify, {}},
      {{"a.eml"}, Mode::kClassify, {"a.eml"}},
      {{"-j", "a"}, Mode::kLearnJunk, {"a"}},
      {{"-c", "a"}, Mode::kLearnClean, {"a"}},
      {{"-J", "a"}, Mode::kUnlearnJunk, {"a"}},
      {{"-C", "a"}, Mode::kUnlearnClean, {"a"}},
      {{"-s"}, Mode::kStatusReport, {}},
      // The last mode option wins, wherever the files are.
      {{"-j", "-t", "a"}, Mode::kClassify, {"a"}},
      {{"-t", "a", "-j"}, Mode::kLearnJunk, {"a"}},
      {{"-s", "-C", "-c"}, Mode::kLearnClean, {}},
      // Whole arguments only; anything else starting with "-" is ignored.
      {{"-jv", "--help", "-J2", "-", "-x", "b"}, Mode::kClassify, {"b"}},
      // The argument of -E is never a file, whatever it looks like.
      {{"-E", "qdbm", "a", "-E", "-j", "b"}, Mode::kClassify, {"a", "b"}},
      {{"a", "", "c"}, Mode::kClassify, {"a", "", "c"}},
  };
  for (const auto &c : cases) {
    std::string trace;
    // Joins the row's arguments so that a failure shows which command line caused it.
    for (const char *a : c.args) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
    Options o = parse(c.args);
    EXPECT_EQ(o.action, Action::kRun);
    EXPECT_EQ(o.mode, c.mode);
    EXPECT_EQ(o.files, c.files);
  }
}

TEST(OptionsTest, VerboseDebugAndEngine) {
  // The engine name must come back exactly as typed, with its case and dashes kept.
  Options o = parse({"-v", "-d", "-E", "-QDBM-"});
  EXPECT_TRUE(o.verbose);
  EXPECT_TRUE(o.debug);
  EXPECT_EQ(o.engine, "-QDBM-");
  Options d = parse({"x"});
  EXPECT_FALSE(d.verbose);
  EXPECT_FALSE(d.debug);
  EXPECT_EQ(d.engine, "qdbm");
}

TEST(OptionsTest, HelpStopsReadingAtOnce) {
  // If reading went on past -h, the trailing -E would turn the action into kUsageFailure.
  Options o = parse({"-v", "-h", "-E"});
  EXPECT_EQ(o.action, Action::kUsageSuccess);
  EXPECT_TRUE(o.verbose);
  EXPECT_EQ(parse({"a", "-h", "b"}).action, Action::kUsageSuccess);
  // After -E, "-h" is the engine name.
  EXPECT_EQ(parse({"-E", "-h"}).action, Action::kRun);
}

TEST(OptionsTest, TrailingEngineOptionWithoutNameIsAUsageFailure) {
  EXPECT_EQ(parse({"-E"}).action, Action::kUsageFailure);
  EXPECT_EQ(parse({"a", "-E", "x", "-E"}).action, Action::kUsageFailure);
  // The first "-h" is taken as the engine name, so only the second one asks for help.
  EXPECT_EQ(parse({"-E", "-h", "-h"}).action, Action::kUsageSuccess);
}

}  // namespace
