// brenvok-mail's settings files through the built program: the system's,
// then the user's, then the command line; every key of the installed file;
// a wrong file named with its line; and config, which shows them.
#include <glib.h>
#include <gtest/gtest.h>
#include <sysexits.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/e2e-util.h"
#include "tests/mail-e2e-util.h"

namespace {

// Runs the built mail program in a throwaway home and judges from its exit status and output which
// settings took effect. Each test writes the user's or the system's file, or both, starts a
// command through the home, and then rewrites the files for the next step. Nothing is reset
// between steps of one test, so a file keeps its last text until it is written again, and the
// order of the writes matters. Where the setting itself cannot be seen, its effect stands in for
// it, such as the verdict line a method gives.
class MailSettingsTest : public testing::Test {
 protected:
  // Trains first, since classify needs learned databases to give verdicts that differ by method.
  // The directory has to be made here because g_file_set_contents creates the file but not its
  // parents. A failed ASSERT in SetUp keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(train_with_brenvok(home_));
    ASSERT_EQ(g_mkdir_with_parents(config_dir().c_str(), 0700), 0);
    message_ = std::string(BRENVOK_SOURCE_DIR) + "/samples/unknown-junk.eml";
  }

  // Where the programs the tests run look for the settings.
  std::string config_dir() const { return home_.path() + "/config/brenvok"; }
  std::string user_file() const { return config_dir() + "/brenvok-mail.conf"; }
  std::string system_file() const {
    return home_.path() + "/system-settings.conf";
  }
  // Replaces the whole file; -1 takes the length up to the terminating NUL. ASSERT_TRUE returns
  // from this helper only, so the calling test is marked failed but goes on.
  void write(const std::string &path, const std::string &text) {
    ASSERT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr));
  }

  // Options are placed after the command's name and before the message. Statuses 0 to 2 are
  // accepted as verdicts, while errors use the sysexits values from 64 up. The output is returned
  // even when the status check fails.
  std::string classify(const std::vector<std::string> &options = {}) {
    std::vector<std::string> args = {"classify"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(message_);
    RunOutput r = home_.run_mail(args);
    EXPECT_TRUE(r.status >= 0 && r.status <= 2) << r.err;
    return r.out;
  }

  DataHome home_;
  std::string message_;
};

TEST_F(MailSettingsTest, TheUsersFileWinsOverTheSystemsAndOptionsOverBoth) {
  const std::string designed = classify({"--method=designed"});
  const std::string fisher = classify({"--method=fisher"});
  // Taken before this test writes either file, so it is the default's output.
  const std::string built_in = classify();
  // The two outputs serve as marks of the method in force. If they were equal, the comparisons
  // below would hold whichever file won.
  ASSERT_NE(designed, fisher);
  std::string other = home_.path() + "/elsewhere";

  // The system's file alone; a command's group over [global] in one file.
  write(system_file(),
        "[global]\nmethod = designed\n[classify]\nmethod = fisher\n");
  EXPECT_EQ(classify(), fisher);
  // The user's file over the system's, whichever group holds the key.
  write(user_file(), "[global]\nmethod = designed\n");
  // The file decides before the group does: the system's [classify] still says fisher, yet the
  // user's [global] designed wins.
  EXPECT_EQ(classify(), designed);
  // An option on the command line over both, before or after the command.
  EXPECT_EQ(classify({"--method=fisher"}), fisher);
  // --config names the user's file, --no-config reads neither.
  std::string named = home_.path() + "/named.conf";
  write(named, "[classify]\nmethod = fisher\n");
  // The user's usual file still says designed, so fisher shows that it is not the one in force.
  EXPECT_EQ(classify({"--config=" + named}), fisher);
  // Picks a method whose output differs from the default's, whichever that is, so that reading
  // either file would show.
  const char *not_built_in = built_in == fisher ? "designed" : "fisher";
  write(user_file(), std::string("[classify]\nmethod = ") + not_built_in);
  write(system_file(), std::string("[classify]\nmethod = ") + not_built_in);
  // Proves that the files do change the verdict; otherwise the --no-config check after it could
  // pass without testing anything.
  EXPECT_NE(classify(), built_in);
  EXPECT_EQ(classify({"--no-config"}), built_in);

  // The data directory: each level names another; the message names the
  // one in force.
  write(system_file(), "[global]\ndata-dir = " + other + "-system\n");
  write(user_file(), "[global]\ndata-dir = " + other + "-user\n");
  RunOutput r = home_.run_mail({"classify", message_});
  EXPECT_EQ(r.status, EX_NOINPUT);
  EXPECT_NE(r.err.find(other + "-user"), std::string::npos) << r.err;
  // Both files still name the other directories, so only -D can make this run succeed.
  r = home_.run_mail({"-D", home_.data_dir(), "classify", message_});
  EXPECT_LE(r.status, 2) << r.err;
  // ~/ is the home's.
  write(user_file(), "[global]\ndata-dir = ~/nowhere\n");
  r = home_.run_mail({"config"});
  EXPECT_NE(r.out.find("# the data directory in force: " +
                       std::string(g_get_home_dir()) + "/nowhere\n"),
            std::string::npos)
      << r.out << r.err;

  // A flag: true sets it, and the user's false undoes the system's true.
  write(system_file(), "[global]\nquiet = true\n");
  // Clears the data-dir left from the step above, which would otherwise send learn to ~/nowhere.
  write(user_file(), "");
  r = home_.run_mail({"learn", "--junk", message_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  write(user_file(), "[learn]\nquiet = false\n");
  // The message was learned by the quiet run just before, so without --force it would be skipped
  // and not counted as learned.
  r = home_.run_mail({"learn", "--junk", "--force", message_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("learned 1 message"), std::string::npos) << r.out;
}

// Every setting the installed file shows, taken out of its comment, is one
// its command takes.
TEST_F(MailSettingsTest, EveryKeyOfTheInstalledFileIsTaken) {
  std::string example = read_file(std::string(BRENVOK_SOURCE_DIR) +
                                  "/examples/brenvok-mail.conf");
  // Only a # directly followed by a key is removed: "#method = fisher" becomes a setting, while
  // prose after "# " stays a comment. The multiline flag lets ^ and $ match at every line.
  std::string text = std::regex_replace(
      example, std::regex("^#([a-z-]+ = .*)$", std::regex::multiline), "$1");
  // What would reach outside the test: the data directory and the service.
  text = std::regex_replace(text, std::regex("data-dir = .*"),
                            "data-dir = " + home_.data_dir());
  // The test creates no socket at this path, and the commands below are still expected to succeed.
  text = std::regex_replace(text, std::regex("server = .*"),
                            "server = unix:" + home_.path() + "/no-service");
  text = std::regex_replace(text, std::regex("log = syslog"), "log = none");
  ASSERT_NE(text, example);
  write(user_file(), text);

  // Several commands are run because a wrong value in another command's group goes unnoticed:
  // classify, for one, does not report a bad [filter] timeout.
  RunOutput r = home_.run_mail({"classify", message_});
  EXPECT_LE(r.status, 2) << r.err;
  r = home_.run_mail({"filter"}, read_file(message_));
  EXPECT_EQ(r.status, 0) << r.err;
  // Status 0 is not enough here, as filter also exits 0 when its settings are wrong and then
  // passes the message unmarked. The added field shows that they were taken.
  EXPECT_EQ(r.out.rfind("X-Brenvok: ", 0), 0u) << r.out;
  r = home_.run_mail({"learn", "--junk", message_});
  EXPECT_EQ(r.status, EX_OK) << r.err;
  std::string clean = std::string(BRENVOK_SOURCE_DIR) + "/samples/clean-1.eml";
  r = home_.run_mail({"train", "--junk=" + message_, "--clean=" + clean});
  EXPECT_EQ(r.status, EX_OK) << r.err;
  // serve checks its group as it starts: a wrong key stops it at once.
  write(user_file(), text + "workers = many\n");
  // The appended line falls into the last group of the installed file, so this check relies on
  // that group being serve's.
  r = home_.run_mail({"serve"});
  EXPECT_EQ(r.status, EX_CONFIG) << r.err;
  EXPECT_NE(r.err.find("--workers"), std::string::npos) << r.err;
}

TEST_F(MailSettingsTest, AWrongFileStopsTheCommandNamingFileAndLine) {
  const struct {
    const char *text;
    std::vector<std::string> args;
    int line;
    // A part of the expected message, or nullptr when the command must run normally; line is then
    // not looked at.
    const char *says;
  } cases[] = {
      {"[classify]\n\nmethod = robinson\n",
       {"classify"},
       3,
       "--method: unknown method 'robinson'"},
      {"[filter]\ntimeout = abc\n", {"classify"}, 0, nullptr},  // not its
      {"# about\n[global]\nlock-timeout = soon\n",
       {"classify"},
       3,
       "--lock-timeout needs a number of seconds"},
      {"[global]\nquiet = maybe\n", {"stats"}, 2, "takes true or false"},
      {"[global]\ntimeout = 3\n", {"stats"}, 2, "not a setting of [global]"},
      {"[stats]\nbogus = 1\n",
       {"stats"},
       2,
       "'bogus' is not an option of stats"},
      {"[filtr]\ntimeout = 1\n", {"stats"}, 1, "[filtr] is not a group"},
      {"[learn]\njunk = true\n",
       {"learn", "--clean"},
       2,
       "cannot be set in a settings file"},
      {"[classify]\nformat = tsv\n",
       {"classify"},
       2,
       "cannot be set in a settings file"},
      {"[global]\ndata-dir = relative/dir\n",
       {"stats"},
       2,
       "takes an absolute directory"},
      {"method = fisher\n", {"stats"}, 1, "not a [group]"},
      {"[global]\nno equals sign\n", {"stats"}, 2, "not a [group]"},
      {"[train]\nmargin = 0.5\n",
       {"train", "--junk=-", "--clean=-"},
       2,
       "--margin must be at least 0 and below 0.1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    write(user_file(), c.text);
    std::vector<std::string> args = c.args;
    // stats takes no message and train has its sources in args already; the others need one.
    if (args[0] != "stats" && args[0] != "train") args.push_back(message_);
    RunOutput r = home_.run_mail(args);
    if (c.says == nullptr) {
      EXPECT_LE(r.status, 2) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, EX_CONFIG) << r.err;
    // rfind with position 0 can match only at the start, so this tests that the error begins with
    // the program, the file and the line.
    EXPECT_EQ(r.err.rfind("brenvok-mail: " + user_file() + ":" +
                              std::to_string(c.line) + ": ",
                          0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // The same value on the command line is a usage error of its own.
  write(user_file(), "");
  EXPECT_EQ(home_.run_mail({"classify", "--method=robinson", message_}).status,
            EX_USAGE);
}

// Unlike the commands above, which stop with EX_CONFIG, filter has to hand the mail on: status 0
// and the input unchanged to the byte. The error is told only in the log, sent to standard error
// here so that it can be read.
TEST_F(MailSettingsTest, FilterPassesTheMessageWhenTheSettingsAreWrong) {
  const std::string message = read_file(message_);
  for (const char *text : {"[filter]\ntimeout = -1\n", "[filter\n",
                           "[filter]\nmax-size = huge\n"}) {
    SCOPED_TRACE(text);
    write(user_file(), text);
    RunOutput r = home_.run_mail({"filter", "--log=stderr"}, message);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, message);
    EXPECT_NE(r.err.find(user_file() + ":"), std::string::npos) << r.err;
  }
}

TEST_F(MailSettingsTest, ConfigShowsEachSettingWithItsFileAndLine) {
  write(system_file(), "[global]\nmethod = fisher\n\n[filter]\ntimeout = 5\n");
  write(user_file(), "# mine\n[filter]\ntimeout=3\nlog = stderr\n");
  RunOutput r = home_.run_mail({"-D", "/srv/mail", "config"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The system's timeout of 5 does not appear because the user's 3 replaces it, and "timeout=3" is
  // printed with spaces around the sign. Line numbers are those of the source files, so the
  // comment above the user's group counts.
  EXPECT_EQ(r.out,
            "# settings files, the later winning, and options over both:\n"
            "#   " +
                system_file() +
                " (read)\n"
                "#   " +
                user_file() +
                " (read)\n"
                "# the data directory in force: /srv/mail\n"
                "[global]\n"
                "# " +
                system_file() +
                ":2\n"
                "method = fisher\n"
                "[filter]\n"
                "# " +
                user_file() +
                ":3\n"
                "timeout = 3\n"
                "# " +
                user_file() +
                ":4\n"
                "log = stderr\n");
  r = home_.run_mail({"config", "filter"});
  EXPECT_EQ(r.status, 0) << r.err;
  // For one command, the [global] settings that apply are listed under its own group, and the
  // origin then also names the group each came from.
  EXPECT_NE(r.out.find("[filter]\n"
                       "# " +
                       system_file() +
                       ":2 [global]\n"
                       "method = fisher\n"
                       "# " +
                       user_file() +
                       ":3 [filter]\n"
                       "timeout = 3\n"),
            std::string::npos)
      << r.out;
  // What config prints is a settings file that gives the same settings.
  std::string copy = home_.path() + "/copy.conf";
  // The origin notes start with #, so they read back as comments.
  write(copy, r.out);
  RunOutput again = home_.run_mail({"--config=" + copy, "config", "filter"});
  EXPECT_NE(again.out.find("method = fisher\n"), std::string::npos);
  EXPECT_NE(again.out.find("timeout = 3\n"), std::string::npos);

  write(user_file(), "");
  std::remove(system_file().c_str());
  r = home_.run_mail({"config"});
  // A file that is absent is reported as such, not treated as an error in the settings.
  EXPECT_NE(r.out.find(system_file() + " (not found)"), std::string::npos);
  r = home_.run_mail({"--no-config", "config"});
  EXPECT_EQ(r.out.rfind("# no settings file is read (--no-config)\n", 0), 0u);
  EXPECT_EQ(home_.run_mail({"config", "nosuch"}).status, EX_USAGE);
}

}  // namespace
