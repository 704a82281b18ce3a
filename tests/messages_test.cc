// Real message files through the built program: what the text-content
// filter makes of each kind of mail, learning and classifying them, and
// input no mail program would send on purpose.
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e-util.h"

namespace {

// The debug dump after the verdict line of a classify run.
std::string dump_of(const RunOutput &r) {
  // Cuts after the first newline and keeps the rest as it is. The dump begins with an empty line,
  // which is why the expected texts start with "\n". Output without a newline gives an empty dump.
  size_t line_end = r.out.find('\n');
  return line_end == std::string::npos ? "" : r.out.substr(line_end + 1);
}

class MessagesTest : public testing::Test {
 protected:
  // Passes the size explicitly so that NUL bytes, as in the random message, do not cut the file
  // short. A write error is not reported here; it would show up only in the run that reads the
  // path.
  std::string write(const char *name, const std::string &text) {
    std::string path = home_.path() + "/" + name;
    g_file_set_contents(path.c_str(), text.data(), text.size(), nullptr);
    return path;
  }
  std::string status_file() const {
    return read_file(home_.data_dir() + "/status.dat");
  }

  DataHome home_;
};

TEST_F(MessagesTest, DebugDumpShowsTheWordsOfEveryKindOfMail) {
  static const struct {
    const char *fixture;
    const char *dump;
  } cases[] = {
      {"plain.eml",
       "\nfrom: Ann Example ann example org\nto: Bob Example bob example org\n"
       "subject: Lunch on Friday\n"
       "content: Hi Bob shall we meet for lunch on Friday at noon Ann\n"},
      {"alternative.eml",
       "\nfrom: Shop Team team shop test\nto: buyer example org\n"
       "subject: Your order has shipped\n"
       "content: Your order has shipped today Your order has shipped today\n"},
      {"html-only.eml",
       "\nfrom: promo deals test\nto: buyer example org\nsubject: Big savings\n"
       "content: Deals Savings Café prices slashed!\n"},
      {"quoted-printable.eml",
       "\nfrom: anna example de\nto: team example org\nsubject: Grüße\n"
       "content: Grüße aus München das Café öffnet um Uhr Zweite Zeile mit "
       "einem sehr langen Satz der umbrochen werden muss weil er länger ist "
       "als die Zeilengrenze\n"},
      {"base64.eml",
       "\nfrom: bob example org\nto: team example org\nsubject: base64 text\n"
       "content: Base64 body in UTF-8 naïve café second line\n"},
      {"iso-2022-jp.eml",
       "\nfrom: 田中 tanaka example jp\nto: team example jp\n"
       "subject: 会議 予定\ncontent: 明日 会議 カタカナ 資料 行 います\n"},
      {"shift_jis.eml",
       "\nfrom: sato example jp\nto: team example jp\nsubject: 知\n"
       "content: 新製品 プレゼントキャンペーン 開催 します\n"},
      {"attached-message.eml",
       "\nfrom: carol example org\nto: team example org\n"
       "subject: Fwd minutes\n"
       "content: See the forwarded minutes below The budget was approved\n"},
      {"attachments.eml",
       "\nfrom: erin example org\nto: team example org\n"
       "subject: Quarterly report\n"
       "content: The report is attached report pdf chart png\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fixture);
    std::string path = fixture(std::string("mail/") + c.fixture);
    // Nothing is learned in this test, so each message scores exactly 0.5 and the run exits with
    // 2. What varies between the cases is the dump alone.
    RunOutput r = home_.run({"-d", path});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              path + ": This mail could not be classified (prob: 0.500000)\n");
    EXPECT_EQ(dump_of(r), c.dump);
  }
}

TEST_F(MessagesTest, LearnedMailIsClassifiedByWhatItSays) {
  std::string junk1 = fixture("mail/html-only.eml");
  std::string junk2 = fixture("mail/shift_jis.eml");
  std::string clean1 = fixture("mail/plain.eml");
  std::string clean2 = fixture("mail/attached-message.eml");
  ASSERT_EQ(home_.run({"-j", junk1, junk2}).status, 0);
  ASSERT_EQ(home_.run({"-c", clean1, clean2}).status, 0);
  // The sums count every word of the header fields and the content shown in the dumps above: 13
  // for html-only.eml and 11 for shift_jis.eml make 24, 25 for plain.eml and 17 for
  // attached-message.eml make 42.
  EXPECT_EQ(status_file(),
            "version=1\njunk_words_sum=24\njunk_learn_count=2\n"
            "clean_words_sum=42\nclean_learn_count=2\n");

  RunOutput report = home_.run({"-s", "-v"});
  // The newlines on both sides make the search match a whole line, so a count such as 11 or a
  // longer word ending the same way cannot pass. Words from the subject are stored with the prefix
  // "Subject*".
  EXPECT_NE(report.out.find("\nSubject*Big: 1\n"), std::string::npos);
  EXPECT_NE(report.out.find("\nプレゼントキャンペーン: 1\n"),
            std::string::npos);
  EXPECT_NE(report.out.find("\nbudget: 1\n"), std::string::npos);
  EXPECT_NE(report.out.find("\nStatus:\njunk_words: 24\nnojunk_words: 42\n"
                            "junk_learned_num: 2\nnojunk_learned_num: 2\n"),
            std::string::npos);

  std::string spam =
      write("spam.eml",
            "From: promo@deals.test\nSubject: Big savings\n"
            "Content-Type: text/html\n\n"
            "<p>Savings! Prices slashed! Caf&eacute; deals</p>\n");
  std::string ham = write("ham.eml",
                          "From: Ann Example <ann@example.org>\n"
                          "Subject: Lunch on Friday\n\n"
                          "Bob, the budget was approved: lunch at noon?\n");
  RunOutput r = home_.run({spam, ham});
  // Six characters are cut from the end of the first line: of "0.987654)" that leaves "0.9", so
  // any junk probability from 0.9 up to 1 passes without fixing the later digits.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') - 6),
            spam + ": This is a junk mail (prob: 0.9");
  EXPECT_NE(r.out.find("\n" + ham + ": This is a clean mail (prob: 0.000"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.status, 1) << "the last verdict wins";
  // The same two files in the other order: the junk message now comes last and the status turns
  // from 1 to 0.
  EXPECT_EQ(home_.run({ham, spam}).status, 0);

  // Unlearning mends a mistake: the junk side forgets the message.
  ASSERT_EQ(home_.run({"-J", junk1}).status, 0);
  RunOutput after = home_.run({"-s", "-v"});
  // junk1 was the only junk message with "Big" in its subject, so its count of 1 must be gone, and
  // the number of learned junk messages falls from 2 to 1.
  EXPECT_EQ(after.out.find("\nSubject*Big: 1\n"), std::string::npos);
  EXPECT_NE(after.out.find("\njunk_learned_num: 1\n"), std::string::npos);
}

TEST_F(MessagesTest, MissingFileStopsALearningRun) {
  std::string missing = home_.path() + "/gone.eml";
  std::string mail = fixture("mail/plain.eml");
  // The same good file stands before and after the missing one. A run that skipped the gap and
  // went on would end with a count of 2, and one that undid its work would end with 0.
  RunOutput r = home_.run({"-c", mail, missing, mail});
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, missing + ": stat: No such file or directory\n" + missing +
                       ": Error on learning mail\n");
  EXPECT_NE(status_file().find("clean_learn_count=1\n"), std::string::npos)
      << "only the file before the missing one was learned";
}

// Messages no one would write on purpose, in both modes; afterwards the
// databases must still work.
TEST_F(MessagesTest, HostileInputNeverBreaksTheRunOrTheDatabases) {
  // A fixed seed gives the same 200,000 bytes on every run, so a failure can be repeated. Bits 16
  // to 23 are used because the low bits of such a generator repeat after short cycles. With 32-bit
  // unsigned arithmetic the first seed becomes 0xD3DC167E, which gives the byte 0xDC.
  std::string random;
  unsigned seed = 12345;
  for (int i = 0; i < 200000; i++) {
    seed = seed * 1103515245 + 12345;
    random += static_cast<char>((seed >> 16) & 0xFF);
  }
  // Each part has an empty header and one line of text, and the closing "--m--" never comes, so
  // the end of the file has to end the last part.
  std::string many = "Content-Type: multipart/mixed; boundary=m\n\n";
  for (int i = 0; i < 10000; i++)
    many += "--m\n\npart " + std::to_string(i) + "\n";
  std::string html_head = "Content-Type: text/html\n\n";

  const std::vector<std::string> files = {
      write("empty.eml", ""),
      write("random.eml", random),
      write("long-line.eml", std::string(10 * 1024 * 1024, 'x')),
      write("many-parts.eml", many),
      write("open-tag.eml",
            html_head + "<" + std::string(5 * 1024 * 1024, 'a')),
      write("open-comment.eml",
            html_head + "<!--" + std::string(5 * 1024 * 1024, 'c')),
  };
  // Every file is learned before it is classified, and into the same databases, so later files
  // also test what the earlier ones left there. Any of the three verdicts will do, since the point
  // is that the run ends normally.
  for (const std::string &file : files) {
    SCOPED_TRACE(file);
    RunOutput learn = home_.run({"-j", file});
    EXPECT_EQ(learn.status, 0) << learn.err.substr(0, 300);
    RunOutput classify = home_.run({file});
    EXPECT_TRUE(classify.status == 0 || classify.status == 1 ||
                classify.status == 2)
        << classify.status << " " << classify.err.substr(0, 300);
    EXPECT_EQ(classify.signal, 0);
  }

  // A directory fails with 127 like the missing file, but with one line on standard error and no
  // stat message.
  RunOutput dir = home_.run({"-j", home_.path()});
  EXPECT_EQ(dir.status, 127);
  EXPECT_EQ(dir.err, home_.path() + ": Error on learning mail\n");

  RunOutput report = home_.run({"-s"});
  EXPECT_EQ(report.status, 0);
  // Six files were learned, the empty one included; the directory must not have been counted.
  EXPECT_NE(report.out.find("\njunk_learned_num: 6\n"), std::string::npos)
      << report.out;
  EXPECT_EQ(home_.run({"-c", fixture("mail/plain.eml")}).status, 0);
}

}  // namespace
