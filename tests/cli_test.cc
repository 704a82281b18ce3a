// The command line of brenvok: options, usage text, exit statuses and the
// per-file loops, driven through the built program.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e-util.h"

namespace {

// The expected text is spelled out in full, so a change to print_usage needs the same change here.
// Only the data directory varies from test to test.
std::string usage_text(const DataHome &home) {
  return "Brenvok (tentative name) version 0.2\n"
         "\n"
         "Usage: brenvok [options] message [message ...]\n"
         "\n"
         "Options:\n"
         "  -j  learn junk (spam) messages\n"
         "  -c  learn clean (non-spam) messages\n"
         "  -J  unlearn junk (spam) messages\n"
         "  -C  unlearn clean (non-spam) messages\n"
         "  -t  classify messages\n"
         "  -v  show verbose messages\n"
         "  -d  show debug messages\n"
         "  -h  print this help message\n"
         "\n"
         "  -E <engine_name>\n"
         "      Specify key-value store engine (show below)\n"
         "\n"
         "Return values:\n"
         "  0   junk (spam)\n"
         "  1   clean (non-spam)\n"
         "  2   uncertain\n"
         "  127 other errors\n"
         "\n"
         "Database will be created at " +
         home.data_dir() +
         "/*.db\n"
         "\n"
         "Available key-value stores:\n"
         "  QDBM\n";
}

// GoogleTest builds a new fixture object for each test, so each starts with an empty store. Runs
// within one test share home_ and see what earlier ones learned.
class CliTest : public testing::Test {
 protected:
  // Has to stay above missing_, whose initializer calls home_.path(): members are initialized in
  // the order of their declaration.
  DataHome home_;
  const std::string mail_ = fixture("mail/plain.eml");
  const std::string missing_ = home_.path() + "/no-such-message.eml";
};

TEST_F(CliTest, HelpPrintsUsageAndSucceedsBeforeAnythingElse) {
  // "-E sqlite -h" shows that help comes before the engine check, and "-h -E sqlite" that reading
  // ends at -h. The missing file is not opened in either place, as standard error stays empty.
  for (const auto &args : {std::vector<std::string>{"-h"},
                           std::vector<std::string>{"-E", "sqlite", "-h"},
                           std::vector<std::string>{"-h", "-E", "sqlite"},
                           std::vector<std::string>{"-h", missing_},
                           std::vector<std::string>{missing_, "-v", "-h"}}) {
    SCOPED_TRACE(args.back());
    RunOutput r = home_.run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage_text(home_));
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliTest, EngineOptionWithoutNamePrintsUsageAndFails) {
  // The -v is read before the trailing -E, yet no "return value" line appears: brenvok_main
  // returns right after the usage text.
  RunOutput r = home_.run({"-v", mail_, "-E"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, usage_text(home_));
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, UnsupportedEngineIsRefusedAsTyped) {
  RunOutput r = home_.run({"-E", "sqlite", mail_});
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Engine 'sqlite' not supported.\n");
  // The engine is refused before the data directory is prepared, so a refused run leaves nothing
  // behind.
  EXPECT_FALSE(g_file_test(home_.data_dir().c_str(), G_FILE_TEST_EXISTS));

  // The comparison ignores case only; a leading dash makes it another name.
  RunOutput dash = home_.run({"-E", "-qdbm"});
  EXPECT_EQ(dash.status, 127);
  EXPECT_EQ(dash.err, "Engine '-qdbm' not supported.\n");
}

TEST_F(CliTest, EngineNameIgnoresCaseAndIsEchoedAsTyped) {
  // With no files the classify loop does not run and its initial status, 2, is returned. The count
  // of 0 then brings the message on standard error.
  RunOutput r = home_.run({"-v", "-E", "QDBM"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "engine QDBM has been selected\nreturn value: 2\n");
  EXPECT_EQ(r.err, "No input file.\n");
}

TEST_F(CliTest, NoMessageFileIsReportedWithStatusTwo) {
  // Learning without files returns 2 as well, before any batch begins. In the last row every
  // argument is ignored, so the mode stays at classify.
  for (const auto &args :
       {std::vector<std::string>{}, std::vector<std::string>{"-j"},
        std::vector<std::string>{"-jv", "--help", "-J2", "-"}}) {
    RunOutput r = home_.run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No input file.\n");
  }
}

TEST_F(CliTest, FirstRunCreatesTheDataDirectory) {
  home_.run({mail_});
  EXPECT_TRUE(g_file_test(home_.data_dir().c_str(), G_FILE_TEST_IS_DIR));
}

TEST_F(CliTest, ClassifyingWithNothingLearnedIsUncertain) {
  // Needs the empty store of a new fixture: anything learned before could move the probability
  // away from 0.5.
  RunOutput r = home_.run({"-t", mail_});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            mail_ + ": This mail could not be classified (prob: 0.500000)\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, VerboseClassifyShowsEachStep) {
  RunOutput r = home_.run({"-v", mail_});
  EXPECT_EQ(r.status, 2);
  // The first 2 is the filter's own status, printed by run_chain before the verdict; the last one
  // is the exit status chosen by classify_file.
  EXPECT_EQ(r.out,
            "engine qdbm has been selected\n"
            "testing message file: " +
                mail_ +
                "\n"
                "XFilterResult: status = 2, probability = 0.500000\n" +
                mail_ +
                ": This mail could not be classified (prob: 0.500000)\n"
                "return value: 2\n");
}

TEST_F(CliTest, ClassifyStopsAtTheFirstFailingFile) {
  // The second file returns 127 and breaks the loop. Had it gone on, the third argument would add
  // another verdict line for mail_.
  RunOutput r = home_.run({mail_, missing_, mail_});
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.out,
            mail_ + ": This mail could not be classified (prob: 0.500000)\n" +
                missing_ + ": Error on testing mail\n");
  EXPECT_EQ(r.err, missing_ + ": stat: No such file or directory\n");
}

TEST_F(CliTest, ClassifyErrorGoesToStandardOutput) {
  RunOutput missing = home_.run({missing_});
  EXPECT_EQ(missing.status, 127);
  EXPECT_EQ(missing.out, missing_ + ": Error on testing mail\n");
  EXPECT_EQ(missing.err, missing_ + ": stat: No such file or directory\n");
  // The failing file is counted before the loop breaks, so count is 1 and the run is not taken for
  // one without input.
  EXPECT_EQ(missing.err.find("No input file."), std::string::npos);

  // A directory is no message: refused without a system error.
  RunOutput dir = home_.run({home_.path()});
  EXPECT_EQ(dir.status, 127);
  EXPECT_EQ(dir.out, home_.path() + ": Error on testing mail\n");
  EXPECT_EQ(dir.err, "");
}

TEST_F(CliTest, LearningPrintsNothingAndSucceeds) {
  // Two files make this a batched run, while the single file of each run below is committed at
  // once. Status 0 means learned here, not junk.
  RunOutput r = home_.run({"-j", mail_, mail_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The store carries over from run to run, so the order matters: -J takes back one of the two
  // junk copies learned above, and -C the message that -c has just learned.
  for (const char *mode : {"-c", "-J", "-C"}) {
    RunOutput m = home_.run({mode, mail_});
    EXPECT_EQ(m.status, 0) << mode;
    EXPECT_EQ(m.out + m.err, "") << mode;
  }
}

TEST_F(CliTest, LearningStopsAtTheFirstFailingFileWithErrorOnStderr) {
  // The first of two files fails while the batch is still empty. learn_files commits that empty
  // batch first, and only its success leads to the error line for missing_.
  RunOutput r = home_.run({"-v", "-c", missing_, mail_});
  EXPECT_EQ(r.status, 127);
  // The 6 is a filter status that learn_file turns into false; the exit status then becomes 127.
  // No "learning message file" line for mail_ follows, as the loop has ended.
  EXPECT_EQ(r.out,
            "engine qdbm has been selected\n"
            "learning message file: " +
                missing_ +
                "\n"
                "XFilterResult: status = 6, probability = 0.500000\n"
                "return value: 127\n");
  EXPECT_EQ(r.err, missing_ + ": stat: No such file or directory\n" + missing_ +
                       ": Error on learning mail\n");
}

TEST_F(CliTest, LastModeOptionWins) {
  // This run comes first because it expects an empty store; the two learning runs after it each
  // add one junk message.
  RunOutput classify = home_.run({"-j", "-t", mail_});
  EXPECT_EQ(classify.status, 2);
  EXPECT_EQ(classify.out,
            mail_ + ": This mail could not be classified (prob: 0.500000)\n");

  RunOutput learn = home_.run({"-t", "-j", mail_});
  EXPECT_EQ(learn.status, 0);
  EXPECT_EQ(learn.out, "");

  RunOutput late = home_.run({mail_, "-s", "-j"});
  EXPECT_EQ(late.status, 0);
  EXPECT_EQ(late.out, "");

  // The -s wins over -j, so the file is only named, not learned: the count stays at the 2 from the
  // runs above, where learning would make it 3.
  RunOutput report = home_.run({"-j", mail_, "-s"});
  EXPECT_EQ(report.status, 0);
  EXPECT_NE(report.out.find("\nStatus:\njunk_words: "), std::string::npos);
  EXPECT_NE(report.out.find("\njunk_learned_num: 2\n"), std::string::npos)
      << "the file was not learned again";
}

TEST_F(CliTest, EngineArgumentIsNeverAMessageFile) {
  // If either engine name were taken for a file, the run would try to read it and end with 127
  // instead of 2.
  RunOutput r = home_.run({"-E", "qdbm", "-E", "Qdbm"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "No input file.\n");
}

TEST_F(CliTest, DebugModeTracesTheChainAndDumpsTheMessageData) {
  // The dump follows the verdict because classify_file prints the message data after its switch.
  // The trace goes to standard error, so the two are checked apart.
  RunOutput r = home_.run({"-d", mail_});
  EXPECT_EQ(r.status, 2);
  std::string verdict =
      mail_ + ": This mail could not be classified (prob: 0.500000)\n";
  ASSERT_EQ(r.out.substr(0, verdict.size()), verdict);
  // An empty line, the attributes present, then the content.
  std::string dump = r.out.substr(verdict.size());
  EXPECT_EQ(dump.substr(0, 1), "\n");
  EXPECT_NE(dump.find("content: "), std::string::npos);
  // 37 is the length of the expected line with its line break; change both together.
  EXPECT_EQ(r.err.substr(0, 37), "xfilter_bayes_db_init: init database\n");
  EXPECT_NE(r.err.find("filter-manager: xfilter_manager_run: run filter chain\n"
                       "exec filter: text-content [content filter] in data "
                       "type: message/rfc822\n"),
            std::string::npos);
  // The first filter was handed message/rfc822 and this one text/plain, which shows that it works
  // on the extracted text and not on the raw message.
  EXPECT_NE(r.err.find("exec filter: bayes-test [test filter] in data type: "
                       "text/plain\n"),
            std::string::npos);
}

TEST_F(CliTest, StatusReportNeedsNoMessageFile) {
  // A status report leaves count at 0 too, but the driver leaves out "No input file." in this
  // mode.
  RunOutput r = home_.run({"-s"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
