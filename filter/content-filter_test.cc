/*
 * Checks the text-content filter by running it through xfilter_exec() on files written to a
 * temporary directory, then comparing the status, the output text and the header attributes. Most
 * tests hand message source to run(), which writes the file and goes on to run_on(); tests of
 * other types or bad paths call run_on() directly. Both hand back the output through a pointer
 * that the tests never free.
 */
#include "filter/content-filter.h"

#include <gtest/gtest.h>

#include <string>

#include "util/lib-dirs.h"
#include "util/testutil.h"

namespace {

class ContentFilterTest : public testing::Test {
 protected:
  // Runs once before the first test. The directory object is never deleted, so the settings path
  // stays valid for the whole test process.
  static void SetUpTestSuite() {
    static ScopedTempDir *settings = new ScopedTempDir;
    set_settings_dir(settings->path().c_str());
    g_mkdir(settings->file("tmp").c_str(), 0700);
  }

  // Runs the filter on a message file holding text; returns the status.
  int run(const std::string &text, XMessageData **out) {
    std::string path = dir_.file("msg.eml");
    g_file_set_contents(path.c_str(), text.c_str(), text.size(), nullptr);
    return run_on(path, "message/rfc822", out);
  }
  // Takes path and type as they are, so a test can pass a missing file, a directory or a foreign
  // type. The status returned by xfilter_exec() must equal the one stored in the result.
  int run_on(const std::string &path, const char *type, XMessageData **out) {
    input_.reset(xfilter_message_data_read_file(path.c_str(), type));
    result_.reset(xfilter_result_new());
    int status = xfilter_exec(filter_.get(), input_.get(), result_.get());
    EXPECT_EQ(xfilter_result_get_status(result_.get()), status);
    *out = xfilter_result_get_message_data(result_.get());
    return status;
  }

  ScopedTempDir dir_;
  XFilterPtr filter_{xfilter_content_filter_new()};
  // Input and result are members so that the out pointer stays usable after run_on() returns. The
  // next run replaces both, so a test has to read out before running again.
  XMessageDataPtr input_;
  XFilterResultPtr result_;
};

// Both encoded words carry é, once as the UTF-8 bytes C3 A9 and once as the ISO-8859-1 byte E9,
// and both must come out as UTF-8. The absent Cc header leaves its attribute unset, and the body's
// line end becomes CR LF.
TEST_F(ContentFilterTest, PlainMessageGivesBodyAndDecodedHeaders) {
  XMessageData *out;
  ASSERT_EQ(run("From: =?UTF-8?Q?Ren=C3=A9?= <r@x.test>\n"
                "To: a@x.test\nSubject: =?ISO-8859-1?Q?caf=E9?= time\n\n"
                "Hello there\n",
                &out),
            XF_CONVERTED);
  EXPECT_STREQ(xfilter_message_data_get_mime_type(out), "text/plain");
  EXPECT_STREQ(xfilter_message_data_get_content(out), "Hello there\r\n");
  EXPECT_STREQ(xfilter_message_data_get_attribute(out, XMD_FROM),
               "René <r@x.test>");
  EXPECT_STREQ(xfilter_message_data_get_attribute(out, XMD_TO), "a@x.test");
  EXPECT_EQ(xfilter_message_data_get_attribute(out, XMD_CC), nullptr);
  EXPECT_STREQ(xfilter_message_data_get_attribute(out, XMD_SUBJECT),
               "café time");
  EXPECT_STREQ(xfilter_get_name(filter_.get()), "text-content");
}

TEST_F(ContentFilterTest, EveryTextPartAndFileNameInTreeOrder) {
  XMessageData *out;
  ASSERT_EQ(run("Content-Type: multipart/mixed; boundary=b\n\n"
                "--b\nContent-Type: text/plain\n\nplain text\n"
                "--b\nContent-Type: text/html\n\n<p>html <i>text</i></p>\n"
                "--b\nContent-Type: application/pdf\n"
                "Content-Disposition: attachment; filename=report.pdf\n\n"
                "%PDF-1.4\n--b--\n",
                &out),
            XF_CONVERTED);
  // The blank line comes from the break put before every part once text is non-empty: "plain
  // text\r\n" gains "\n". The HTML text has no line end of its own, so the break before the file
  // name supplies it. The PDF adds its name but not its body.
  EXPECT_STREQ(xfilter_message_data_get_content(out),
               "plain text\r\n\nhtml text\nreport.pdf\n");
}

// A line is dropped when it starts with more than 60 base64 characters. The 76 Q's and the 61
// letters go, though the latter are no real base64; the 60 Q's stay because the space stops the
// run at exactly 60.
TEST_F(ContentFilterTest, LongBase64LookingLinesAreLeftOut) {
  std::string b64_76(76, 'Q');
  std::string b64_60(60, 'Q');
  std::string letters_61(61, 'a');
  XMessageData *out;
  ASSERT_EQ(run("Subject: x\n\nkeep\n" + b64_76 + "\n" + b64_60 +
                    " and more\n" + letters_61 + "\nend\n",
                &out),
            XF_CONVERTED);
  EXPECT_EQ(std::string(xfilter_message_data_get_content(out)),
            "keep\r\n" + b64_60 + " and more\r\nend\r\n");
}

TEST_F(ContentFilterTest, ImageOnlyMessageGivesOnlyItsName) {
  XMessageData *out;
  ASSERT_EQ(run("Content-Type: image/png; name=cat.png\n"
                "Content-Transfer-Encoding: base64\n\niVBORw0KGgo=\n",
                &out),
            XF_CONVERTED);
  EXPECT_STREQ(xfilter_message_data_get_content(out), "cat.png\n");
  // Without a name there is nothing to collect, yet the result is still XF_CONVERTED with an empty
  // string, not an error.
  ASSERT_EQ(run("Content-Type: image/png\n\nPNG\n", &out), XF_CONVERTED);
  EXPECT_STREQ(xfilter_message_data_get_content(out), "");
}

TEST_F(ContentFilterTest, AttachedMessagesContributeTheirText) {
  XMessageData *out;
  ASSERT_EQ(run("Content-Type: multipart/mixed; boundary=o\n\n"
                "--o\n\nouter\n"
                "--o\nContent-Type: message/rfc822\n\n"
                "Subject: inner\n\ninner body\n"
                "--o--\n",
                &out),
            XF_CONVERTED);
  // The message part itself is no text; its embedded message's body is.
  EXPECT_STREQ(xfilter_message_data_get_content(out),
               "outer\r\n\ninner body\r\n");
}

// The upper-case type shows that text types match regardless of case. Text input skips MIME
// parsing, so the tags stay in the output even though it is labelled text/plain.
TEST_F(ContentFilterTest, TextInputPassesThroughWithoutAttributes) {
  std::string path = dir_.file("page.html");
  g_file_set_contents(path.c_str(), "<b>raw</b>", -1, nullptr);
  XMessageData *out;
  ASSERT_EQ(run_on(path, "TEXT/html", &out), XF_CONVERTED);
  EXPECT_STREQ(xfilter_message_data_get_mime_type(out), "text/plain");
  EXPECT_STREQ(xfilter_message_data_get_content(out), "<b>raw</b>");
}

TEST_F(ContentFilterTest, ErrorsAndTypeErrors) {
  XMessageData *out;
  EXPECT_EQ(run_on(dir_.file("missing.eml"), "message/rfc822", &out), XF_ERROR);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(run_on(dir_.path(), "message/rfc822", &out), XF_ERROR);
  EXPECT_EQ(run_on(dir_.path(), "image/png", &out), XF_TYPE_ERROR);
  // The type must match message/rfc822 as a whole; a longer type with the same beginning is
  // refused.
  EXPECT_EQ(run_on(dir_.path(), "message/rfc822x", &out), XF_TYPE_ERROR);

  // Data built from a string has no file path, and the filter reads messages only from a file, so
  // this is XF_ERROR.
  XMessageDataPtr no_file(xfilter_message_data_new(nullptr, "message/rfc822"));
  XFilterResultPtr result(xfilter_result_new());
  EXPECT_EQ(xfilter_exec(filter_.get(), no_file.get(), result.get()), XF_ERROR);
  LogCapture log;
  EXPECT_EQ(xfilter_content_func(nullptr, no_file.get(), nullptr), XF_ERROR);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "xfilter_content_func: assertion 'result != NULL' failed"}));
}

}  // namespace
