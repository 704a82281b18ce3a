/*
 * Runs whole messages through header parsing, MIME scanning and text extraction, then compares the
 * resulting bytes. No output charset is passed, so the expected strings are UTF-8, and the plain
 * text cases expect CRLF although their input lines end in LF. The locale tests cover bodies that
 * declare no charset.
 */
#include "mail/text-content.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "charset/code-conv.h"
#include "mail/procheader.h"
#include "mail/testutil.h"

namespace {

// The initializer runs before main, which registers the environment in time for its SetUp to
// precede the tests. googletest owns and deletes the object.
const testing::Environment *const kTempFiles =
    testing::AddGlobalTestEnvironment(new TempFilesEnvironment);

// The text of the first text part of the message text, or "(null)".
std::string part_text(const std::string &message, int index = 0) {
  MessageFile file(message);
  MsgInfo *msginfo = procheader_parse_file(file.path().c_str(), 0, 0, true);
  // procmsg_open_message() returns NULL without a path. It must be a g_malloc'd copy because
  // releasing msginfo frees it.
  msginfo->file_path = g_strdup(file.path().c_str());
  MimeInfo *root = procmime_scan_message(msginfo);
  MimeInfo *part = root;
  // Index 0 is the root itself; in a multipart message, 1 is the first part inside it.
  for (int i = 0; i < index; i++) part = procmime_part_next(part);
  FILE *fp = procmsg_open_message(msginfo);
  FILE *text = procmime_get_text_content(part, fp, nullptr);
  // drain() closes the text stream, so only fp is left to close.
  std::string out = text != nullptr ? drain(text) : "(null)";
  fclose(fp);
  procmime_part_free_tree(root);
  procmsg_msginfo_release(msginfo);
  return out;
}

TEST(TextContentTest, DeclaredCharsetsAreConverted) {
  EXPECT_EQ(
      part_text("Content-Type: text/plain; charset=ISO-8859-1\n\ncaf\xE9\n"),
      "caf\xC3\xA9\r\n");
  // Bytes 0x93, 0x94 and 0x80 are curly quotes and the euro sign in windows-1252 but control
  // characters in ISO-8859-1, so this case tells the two charsets apart.
  EXPECT_EQ(part_text("Content-Type: text/plain; charset=windows-1252\n\n"
                      "\x93quoted\x94 \x80\n"),
            "\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x82\xAC\r\n");
  EXPECT_EQ(
      part_text("Content-Type: text/plain; charset=koi8-r\n\n\xF0\xD2\xC9\n"),
      "При\r\n");
}

TEST(TextContentTest, UnknownCharsetPassesRawWithOneWarning) {
  LogCapture log;
  EXPECT_EQ(part_text("Content-Type: text/plain; charset=x-martian\n\n"
                      "one\xFF\ntwo\xFE\n"),
            "one\xFF\r\ntwo\xFE\r\n");
  // Comparing the whole list proves that two failed lines give a single warning.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "procmime_get_text_content(): Code conversion "
                                "failed.\n"}));
}

TEST(TextContentTest, HtmlIsReducedAndBase64DecodedFirst) {
  // The raw byte E9 needs charset conversion and &egrave; needs entity decoding; both must come
  // out as UTF-8 in the same text.
  EXPECT_EQ(
      part_text("Content-Type: text/html; charset=iso-8859-1\n\n"
                "<html><body><p>Caf\xE9 <b>cr&egrave;me</b></p></body>\n"),
      "Café crème");
  // "line one\nline two\n" in base64.
  EXPECT_EQ(part_text("Content-Type: text/plain\n"
                      "Content-Transfer-Encoding: base64\n\n"
                      "bGluZSBvbmUK\nbGluZSB0d28K\n"),
            "line one\r\nline two\r\n");
}

TEST(TextContentTest, OtherPartsAreRefused) {
  LogCapture log;
  EXPECT_EQ(part_text("Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                      "Content-Type: image/png\n\nPNG\n--b--\n",
                      1),
            "(null)");
  // Stops the test here unless there is exactly one entry, so the index below is valid.
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].message,
            "procmime_get_text_content: assertion 'mimeinfo->mime_type == "
            "MIME_TEXT || mimeinfo->mime_type == MIME_TEXT_HTML' failed");
}

// Each case switches the locale and forgets what conversion kept of the
// old one; the test program's locale comes back afterwards.
class LocaleTextTest : public testing::Test {
 protected:
  bool use_locale(const char *name) { return locale_.use(name); }

 private:
  // googletest builds a new fixture for each test, so every test gets its own locale guard.
  ScopedLocale locale_{conv_reset};
};

TEST_F(LocaleTextTest, UndeclaredBodyIsReadInTheLocaleCharset) {
  ASSERT_TRUE(use_locale("en_US.ISO-8859-1")) << "scripts/setup.sh makes it";
  EXPECT_EQ(part_text("Subject: x\n\ncaf\xE9\n"), "caf\xC3\xA9\r\n");
}

// These bytes are not valid UTF-8, so reading them in the locale's own charset could not give the
// expected text.
TEST_F(LocaleTextTest, UndeclaredBodyInAJapaneseLocaleIsGuessed) {
  ASSERT_TRUE(use_locale("ja_JP.UTF-8")) << "scripts/setup.sh makes it";
  // 日本語 in EUC-JP.
  EXPECT_EQ(part_text("Subject: x\n\n\xC6\xFC\xCB\xDC\xB8\xEC\n"),
            "日本語\r\n");
}

}  // namespace
