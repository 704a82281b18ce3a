// What brenvok-mail reads from its sources and what it says of them, through
// the built program: the names of the messages, the files of a directory
// that are no mail, standard input, and the mail library's notes on broken
// message content.
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e-util.h"
#include "tests/mail-e2e-util.h"

namespace {

// base64 with a line that is none, and HTML with a quote left open: the
// mail library notes both while it reads them.
const char kBrokenBase64[] =
    "Subject: broken base64\n"
    "Content-Type: text/plain\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "aGVsbG8gd29ybGQ=\n"
    "!!!notbase64***\n";
const char kBrokenHtml[] =
    "Subject: broken html\n"
    "Content-Type: text/html\n"
    "\n"
    "<p>hello <a href=\"x>link</a> more</p>\n";

const char kFromLine[] = "From alice@example.org Thu Mar  7 09:15:02 2024\n";
const char kMessage[] = "Subject: hello\n\nsee you at lunch\n";

// classify's verdict line of the probability 0.5 that every message gets
// from databases that learned nothing.
std::string uncertain(const std::string &name) {
  return name + ": uncertain 0.500000\n";
}

class MailSourcesTest : public testing::Test {
 protected:
  DataHome home_;
};

TEST_F(MailSourcesTest, NotesOnBrokenContentAreForVerboseRunsOnly) {
  ASSERT_TRUE(train_with_brenvok(home_));
  std::string b64 = write_message(home_, "b64.eml", kBrokenBase64);
  std::string html = write_message(home_, "html.eml", kBrokenHtml);
  const std::string notes =
      "brenvok-mail: " + b64 + ": Bad BASE64 content\n" +
      "brenvok-mail: " + html +
      ": html_get_tag(): syntax error in tag: 'a href=\"x'\n";

  RunOutput r = home_.run_mail({"-q", "learn", "--junk", b64, html});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  r = home_.run_mail({"learn", "--clean", b64, html});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "learned 2 messages as clean, 2 of them moved from junk, 0 "
            "failed\n");
  EXPECT_EQ(r.err, "");
  // -v after the command as before it; one line each, named by message.
  r = home_.run_mail({"learn", "--clean", "-v", b64, html});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, notes);
  r = home_.run_mail({"-v", "forget", b64, html});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, notes);

  r = home_.run_mail({"classify", b64, html});
  EXPECT_EQ(r.err.find("Bad BASE64"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("html_get_tag"), std::string::npos) << r.err;
  r = home_.run_mail({"-q", "-v", "classify", b64, html});
  EXPECT_EQ(r.err, notes);
  r = home_.run_mail({"explain", b64});
  EXPECT_EQ(r.err, "");
  r = home_.run_mail({"-q", "train", "--junk=" + b64, "--clean=" + html});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  // A filter that logs to standard error says it only with -v too, and
  // as one line.
  const std::string message = kBrokenBase64;
  r = home_.run_mail({"filter", "--log=stderr"}, message);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  r = home_.run_mail({"-v", "filter", "--log=stderr"}, message);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("brenvok-mail: Brenvok: Bad BASE64 content\n"
                        "brenvok-mail: ",
                        0),
            0u)
      << r.err;
}

TEST_F(MailSourcesTest, AFileOfOneMessageIsNamedByItsPathMboxOrNot) {
  ASSERT_EQ(home_.run({"-s"}).status, 0);  // empty databases
  const std::string one = kMessage;
  const std::string from_one = std::string(kFromLine) + kMessage;
  const std::string two = from_one + "\n" + from_one;
  const std::string folder_data =
      std::string(kFromLine) +
      "Subject: DON'T DELETE THIS MESSAGE -- FOLDER INTERNAL DATA\n"
      "X-IMAP: 1 2\n\nfolder state\n\n";
  struct {
    const char *name;
    std::string bytes;
    std::vector<std::string> suffixes;  // of the names, in order
  } cases[] = {
      {"plain.eml", one, {""}},
      {"one.mbox", from_one, {""}},
      {"two.mbox", two, {":1", ":2"}},
      // The folder's state is no message: one is left.
      {"imap.mbox", folder_data + from_one, {""}},
      {"imap-two.mbox", folder_data + two, {":1", ":2"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write_message(home_, c.name, c.bytes);
    std::string want;
    for (const std::string &suffix : c.suffixes)
      want += uncertain(path + suffix);
    RunOutput r = home_.run_mail({"-q", "classify", path});
    EXPECT_EQ(r.status, c.suffixes.size() == 1 ? 2 : 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
  // learn -v names them alike.
  std::string path = write_message(home_, "learn.mbox", from_one);
  RunOutput r = home_.run_mail({"-v", "learn", "--junk", path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, path +
                       ": learned as junk\n"
                       "learned 1 message as junk, 0 failed\n");
}

TEST_F(MailSourcesTest, ADirectorySourceSkipsFilesThatAreNotMailAndSaysSo) {
  ASSERT_EQ(home_.run({"-s"}).status, 0);  // empty databases
  // A corpus that keeps a .json beside each message.
  std::string dir = home_.path() + "/corpus";
  ASSERT_EQ(g_mkdir(dir.c_str(), 0700), 0);
  write_message(home_, "corpus/0001.eml", kMessage);
  write_message(home_, "corpus/0001.json", "{\"label\": \"spam\"}\n");
  write_message(home_, "corpus/0002",
                std::string(kFromLine) + "Subject: other\n\nbuy now\n");
  write_message(home_, "corpus/0002.json", "{\"label\": \"spam\"}\n");
  write_message(home_, "corpus/README", "Files of the corpus: ...\n");
  const std::string note =
      "brenvok-mail: " + dir +
      ": skipped 3 files that are not mail (no header line at the start)\n";

  RunOutput r = home_.run_mail({"classify", dir});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, uncertain(dir + "/0001.eml") + uncertain(dir + "/0002"));
  EXPECT_EQ(r.err,
            note + "2 messages: 0 junk, 0 clean, 2 uncertain, 0 failed\n");
  r = home_.run_mail({"-q", "classify", "--format=dir", dir});
  EXPECT_EQ(r.out, uncertain(dir + "/0001.eml") + uncertain(dir + "/0002"));
  EXPECT_EQ(r.err, "");

  r = home_.run_mail({"learn", "--junk", dir});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "learned 2 messages as junk, 0 failed\n");
  EXPECT_EQ(r.err, note);
  r = home_.run_mail({"-q", "learn", "--junk", "--force", dir});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  RunOutput s = home_.run({"-s"});
  EXPECT_NE(s.out.find("junk_learned_num: 4\n"), std::string::npos) << s.out;

  // One file left out is told as one.
  g_unlink((dir + "/0002.json").c_str());
  g_unlink((dir + "/README").c_str());
  r = home_.run_mail({"-q", "train", "--junk=" + dir, "--clean=" + dir});
  EXPECT_EQ(r.err, "");
  r = home_.run_mail({"explain", dir});
  EXPECT_EQ(r.err, "brenvok-mail: " + dir +
                       ": skipped 1 file that is not mail (no header line at "
                       "the start)\n");
}

TEST_F(MailSourcesTest, StandardInputIsToldApartAsFilesAre) {
  ASSERT_TRUE(train_with_brenvok(home_));
  const std::string first = std::string(kFromLine) + kMessage;
  const std::string second =
      std::string(kFromLine) + "Subject: other\n\nbuy now\n";
  const std::string mbox = first + "\n" + second;
  std::string verdicts;
  for (const char *m : {kMessage, "Subject: other\n\nbuy now\n"}) {
    BrenvokVerdict v = brenvok_verdict(home_, m);
    verdicts += v.verdict + " " + v.prob + "\n";
  }
  const std::string one = verdicts.substr(0, verdicts.find('\n') + 1);
  const std::string two = verdicts.substr(one.size());

  RunOutput r = home_.run_mail({"-q", "classify", "--method=designed"}, mbox);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "-:1: " + one + "-:2: " + two);
  r = home_.run_mail({"-q", "classify", "--method=designed", "-"}, first);
  EXPECT_EQ(r.out, "-: " + one);
  // --format=file: one message, whatever it holds.
  r = home_.run_mail({"-q", "classify", "--format=file"}, mbox);
  EXPECT_EQ(r.out.rfind("-: ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;

  r = home_.run_mail({"-v", "learn", "--junk", "-"}, mbox);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "-:1: learned as junk\n-:2: learned as junk\n"
            "learned 2 messages as junk, 0 failed\n");
  r = home_.run_mail({"-v", "forget", "--format=file"}, mbox);
  EXPECT_EQ(r.out,
            "-: skipped: not in the ledger\n"
            "forgot 0 messages (0 junk, 0 clean), 1 skipped (not in the "
            "ledger), 0 failed\n");
  // Nothing on standard input is still no message.
  r = home_.run_mail({"learn", "--junk"}, "");
  EXPECT_EQ(r.status, 65);
  EXPECT_EQ(r.err, "brenvok-mail: -: empty message, not learned\n");

  // filter reads one message, an mbox or not: one field, the rest as it came.
  r = home_.run_mail({"filter"}, mbox);
  EXPECT_EQ(r.status, 0);
  std::string field = r.out.substr(strlen(kFromLine));
  field = field.substr(0, field.find('\n') + 1);
  EXPECT_EQ(field.rfind("X-Brenvok: ", 0), 0u) << r.out;
  EXPECT_EQ(r.out, kFromLine + field + mbox.substr(strlen(kFromLine)));
}

}  // namespace
