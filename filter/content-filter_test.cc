/*
 * Tests the content filter alone and at the head of longer chains, with messages from files and
 * from memory. The fixture runs one filter on one input at a time and keeps the latest input and
 * result, which the tests then look into. Two tests go further: one compares the output of every
 * filter in the token chain for a file and for the same bytes in memory, the other compares text
 * split while it is read with text split afterwards.
 */
#include "filter/content-filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "filter/filter-manager.h"
#include "filter/ngram-filter.h"
#include "filter/wordsep-filter.h"
#include "mail/procheader.h"
#include "util/lib-dirs.h"
#include "util/owned.h"
#include "util/testutil.h"

namespace {

// Every .eml file below dir, at any depth.
void collect_messages(const std::string &dir, std::vector<std::string> *out) {
  // A directory that cannot be opened adds nothing and raises no error, so the caller has to check
  // that it got enough files.
  GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
  if (d == nullptr) return;
  // GLib leaves out "." and "..", so the recursion does not come back to the same directory. The
  // order of the names is unspecified.
  while (const char *name = g_dir_read_name(d)) {
    std::string path = dir + "/" + name;
    // The directory test comes first, so a directory whose name ends in .eml is searched and not
    // listed as a message.
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR))
      collect_messages(path, out);
    else if (g_str_has_suffix(name, ".eml"))
      out->push_back(path);
  }
  g_dir_close(d);
}

const XFilterConstructor kTokenChain[] = {
    xfilter_content_filter_new,
    xfilter_wordsep_filter_new,
    xfilter_ngram_filter_new,
    nullptr,
};

// Keeps a missing string apart from an empty one in the compared text, and avoids building a
// std::string from NULL, which is undefined.
std::string or_none(const char *text) {
  return text != nullptr ? text : "(none)";
}

// What each filter of the token chain makes of input, run one after the
// other as the manager runs them: the filter's name and status, then its
// output's type, attributes and content; after them every message logged
// and all written to standard error meanwhile.
std::vector<std::string> token_stages(XMessageData *input) {
  std::vector<std::string> stages;
  // Holds every result until the end, since data points at the output of the filter before while
  // the next one runs.
  std::vector<XFilterResultPtr> results;
  LogCapture log;
  StreamCapture err(stderr);
  XMessageData *data = input;
  for (const XFilterConstructor *make = kTokenChain; *make != nullptr; make++) {
    // Each filter is made by itself, with no splitter linked after it, so the content filter
    // stores its text whole and the stage can show it.
    XFilterPtr filter((*make)());
    results.emplace_back(xfilter_result_new());
    int status = xfilter_exec(filter.get(), data, results.back().get());
    XMessageData *out = xfilter_result_get_message_data(results.back().get());
    std::string stage = std::string(xfilter_get_name(filter.get())) + " " +
                        std::to_string(status);
    if (out != nullptr) {
      stage += " " + or_none(xfilter_message_data_get_mime_type(out));
      // Every attribute gets its line, set or not, so one that is missing on one side only shows
      // up as a difference.
      for (int i = 0; i < kXMessageDataAttributes; i++)
        stage += "\n" + or_none(xfilter_message_data_get_attribute(out, i));
      stage += "\n" + or_none(xfilter_message_data_get_content(out));
    }
    stages.push_back(stage);
    // The stage is stored before this test, so a failing filter still leaves its name and status
    // in the list; what follows has no input to work on.
    if (out == nullptr || status == XF_ERROR || status == XF_TYPE_ERROR) break;
    data = out;
  }
  // Logged messages go after the stages, so when all three filters ran, entries 0 to 2 are theirs
  // whatever was logged.
  for (const std::string &message : log.messages())
    stages.push_back("log: " + message);
  stages.push_back("stderr: " + err.text());
  return stages;
}

class ContentFilterTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A static pointer that is not deleted keeps the directory in place for every test in the
    // suite.
    static ScopedTempDir *settings = new ScopedTempDir;
    set_settings_dir(settings->path().c_str());
    g_mkdir(settings->file("tmp").c_str(), 0700);
  }

  // Runs the filter on a message file holding text; returns the status.
  int run(const std::string &text, XMessageData **out) {
    std::string path = dir_.file("msg.eml");
    // Each call overwrites the same file, so just the latest message is on disk. The explicit
    // length lets the text contain NUL bytes.
    g_file_set_contents(path.c_str(), text.c_str(), text.size(), nullptr);
    return run_on(path, "message/rfc822", out);
  }
  int run_on(const std::string &path, const char *type, XMessageData **out) {
    input_.reset(xfilter_message_data_read_file(path.c_str(), type));
    return exec(out);
  }
  // The same for bytes given in memory.
  int run_bytes(const std::string &bytes, const char *type,
                XMessageData **out) {
    input_.reset(
        xfilter_message_data_new_from_bytes(bytes.data(), bytes.size(), type));
    return exec(out);
  }
  // Replaces the previous result, so a test must copy what it needs from one run before it starts
  // the next. out becomes NULL when the filter gave no output, and the status returned must match
  // the one stored in the result.
  int exec(XMessageData **out) {
    result_.reset(xfilter_result_new());
    int status = xfilter_exec(filter_.get(), input_.get(), result_.get());
    EXPECT_EQ(xfilter_result_get_status(result_.get()), status);
    *out = xfilter_result_get_message_data(result_.get());
    return status;
  }

  // Declared first and so destroyed last, after the input that may name a file in it.
  ScopedTempDir dir_;
  // Belongs to no manager and has no next filter, so the runs of this fixture take the path that
  // reads the whole text before returning.
  XFilterPtr filter_{xfilter_content_filter_new()};
  XMessageDataPtr input_;
  XFilterResultPtr result_;
};

TEST_F(ContentFilterTest, PlainMessageGivesBodyAndDecodedHeaders) {
  XMessageData *out;
  ASSERT_EQ(run("From: =?UTF-8?Q?Ren=C3=A9?= <r@x.test>\n"
                "To: a@x.test\nSubject: =?ISO-8859-1?Q?caf=E9?= time\n\n"
                "Hello there\n",
                &out),
            XF_CONVERTED);
  EXPECT_STREQ(xfilter_message_data_get_mime_type(out), "text/plain");
  // The body's line end comes back as CR LF, though the message was written with LF alone.
  EXPECT_STREQ(xfilter_message_data_get_content(out), "Hello there\r\n");
  EXPECT_STREQ(xfilter_message_data_get_attribute(out, XMD_FROM),
               "René <r@x.test>");
  EXPECT_STREQ(xfilter_message_data_get_attribute(out, XMD_TO), "a@x.test");
  // The message has no Cc header, and the filter sets no attribute for a header that is absent.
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
  // No break precedes the first text, as nothing has been written yet. The second "\n" after
  // "plain text" is the break before the HTML part. The HTML text has no line end of its own, so
  // the "\n" after it is the break before the file name, which brings its own "\n". The body of
  // the PDF is not read.
  EXPECT_STREQ(xfilter_message_data_get_content(out),
               "plain text\r\n\nhtml text\nreport.pdf\n");
}

TEST_F(ContentFilterTest, LongBase64LookingLinesAreLeftOut) {
  std::string b64_76(76, 'Q');
  std::string b64_60(60, 'Q');
  std::string letters_61(61, 'a');
  XMessageData *out;
  ASSERT_EQ(run("Subject: x\n\nkeep\n" + b64_76 + "\n" + b64_60 +
                    " and more\n" + letters_61 + "\nend\n",
                &out),
            XF_CONVERTED);
  // A line is dropped when it starts with more than 60 base64 characters. The 76 Qs go; the 60 Qs
  // stay, because the space after them ends the run at exactly 60; the 61 letters go although they
  // are no base64 data, as the check looks at characters alone.
  EXPECT_EQ(std::string(xfilter_message_data_get_content(out)),
            "keep\r\n" + b64_60 + " and more\r\nend\r\n");
}

TEST_F(ContentFilterTest, ImageOnlyMessageGivesOnlyItsName) {
  XMessageData *out;
  ASSERT_EQ(run("Content-Type: image/png; name=cat.png\n"
                "Content-Transfer-Encoding: base64\n\niVBORw0KGgo=\n",
                &out),
            XF_CONVERTED);
  // The name comes from the Content-Type parameter, as there is no Content-Disposition; the image
  // data adds nothing.
  EXPECT_STREQ(xfilter_message_data_get_content(out), "cat.png\n");
  ASSERT_EQ(run("Content-Type: image/png\n\nPNG\n", &out), XF_CONVERTED);
  // With neither text nor name the conversion still succeeds, and the content is an empty string,
  // not NULL.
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

TEST_F(ContentFilterTest, TextInputPassesThroughWithoutAttributes) {
  std::string path = dir_.file("page.html");
  g_file_set_contents(path.c_str(), "<b>raw</b>", -1, nullptr);
  XMessageData *out;
  // The type is matched without regard to case. Text input is copied as it is, tags included, and
  // merely relabelled text/plain.
  ASSERT_EQ(run_on(path, "TEXT/html", &out), XF_CONVERTED);
  EXPECT_STREQ(xfilter_message_data_get_mime_type(out), "text/plain");
  EXPECT_STREQ(xfilter_message_data_get_content(out), "<b>raw</b>");
}

// The same bytes give the same tokens, attributes and warnings from memory
// as from a file, for every message fixture and for messages that show the
// edges: nothing at all, no line end, NUL bytes, CRLF lines, and a message
// too big to be kept in memory when it is read from its file.
TEST_F(ContentFilterTest, MemoryGivesTheTokensOfTheFileWithTheSameBytes) {
  std::vector<std::string> files;
  collect_messages(BRENVOK_TEST_DATA, &files);
  collect_messages(BRENVOK_SAMPLES, &files);
  // Sorting gives the same order on every run, whatever order the directories were read in.
  std::sort(files.begin(), files.end());
  // Without this floor, a wrong or missing fixture directory would go unnoticed and just the
  // messages made below would be compared.
  ASSERT_GE(files.size(), 18u) << "the fixtures are missing";

  std::string big =
      "Subject: big\nContent-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\n";
  // Grows the first part until it alone exceeds the limit, so the HTML and base64 parts added next
  // lie wholly beyond it.
  for (int i = 0; big.size() <= static_cast<size_t>(kKeptMessageSize); i++)
    big += "line " + std::to_string(i) + " of a long text part\n";
  big +=
      "--b\nContent-Type: text/html; charset=iso-8859-1\n"
      "Content-Transfer-Encoding: quoted-printable\n\n"
      "<p>caf=E9 after the first megabyte</p>\n"
      "--b\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n"
      "bGFzdCBwYXJ0\n--b--\n";
  // The NUL message needs its length of 37 spelled out: 14 bytes of header and blank line, 6 of
  // "before", the NUL, 6 of "after" and 10 of "next line", line ends included. Built from the bare
  // literal, the string would end after 20 bytes.
  const struct {
    const char *name;
    std::string text;
  } made[] = {
      {"empty.eml", ""},
      {"no-line-end.eml", "Subject: no line end\n\nlast words"},
      {"nul-bytes.eml",
       std::string("Subject: nul\n\nbefore\0after\nnext line\n", 37)},
      {"crlf.eml",
       "Subject: crlf\r\nContent-Type: multipart/alternative; "
       "boundary=\"x\"\r\n\r\n--x\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "caf=C3=A9 soft=\r\nbreak\r\n--x--\r\n"},
      {"big.eml", big},
  };
  for (const auto &m : made) {
    std::string path = dir_.file(m.name);
    ASSERT_TRUE(g_file_set_contents(path.c_str(), m.text.data(),
                                    static_cast<gssize>(m.text.size()),
                                    nullptr));
    files.push_back(path);
  }

  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    // Read back from disk, so the memory input has exactly the bytes that the file input refers
    // to.
    const std::string bytes = read_file(path);
    XMessageDataPtr from_file(
        xfilter_message_data_read_file(path.c_str(), "message/rfc822"));
    XMessageDataPtr from_memory(xfilter_message_data_new_from_bytes(
        bytes.data(), bytes.size(), "message/rfc822"));
    const std::vector<std::string> expected = token_stages(from_file.get());
    // Every filter ran: the comparison covers the tokens themselves.
    ASSERT_GE(expected.size(), 3u);
    // The size check alone would not do: a first filter that fails with one logged message also
    // gives three entries. Finding the prefix at position 0 shows that the third entry is the
    // n-gram filter's output.
    EXPECT_EQ(expected[2].rfind("ngram 3 text/plain", 0), 0u) << expected[2];
    EXPECT_EQ(token_stages(from_memory.get()), expected);
  }
  // The big message's later parts are in its tokens.
  XMessageDataPtr big_data(xfilter_message_data_new_from_bytes(
      big.data(), big.size(), "message/rfc822"));
  const std::string tokens = token_stages(big_data.get())[2];
  // The byte E9 was decoded from quoted-printable and then converted from ISO-8859-1 to UTF-8.
  EXPECT_NE(tokens.find("café"), std::string::npos);
  // These words stand in the message as base64, in the part after the HTML.
  EXPECT_NE(tokens.find("last part"), std::string::npos);
}

// Bytes of a text type pass through as a file's text does; other types are
// refused alike.
TEST_F(ContentFilterTest, BytesOfOtherTypesAreHandledAsTheirFiles) {
  const std::string bytes = "<b>raw</b>";
  std::string path = dir_.file("page.html");
  ASSERT_TRUE(g_file_set_contents(path.c_str(), bytes.c_str(), -1, nullptr));
  // The last type differs from message/rfc822 by one added letter and must be refused: the whole
  // type is compared, not its beginning.
  const struct {
    const char *type;
    int status;
  } cases[] = {
      {"TEXT/html", XF_CONVERTED},
      {"image/png", XF_TYPE_ERROR},
      {"message/rfc822x", XF_TYPE_ERROR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    XMessageData *out;
    ASSERT_EQ(run_on(path, c.type, &out), c.status);
    // Copied out before run_bytes replaces the result that out belongs to. A "-" stands for no
    // output at all, as opposed to output without content.
    std::string from_file =
        out != nullptr ? or_none(xfilter_message_data_get_content(out)) : "-";
    ASSERT_EQ(run_bytes(bytes, c.type, &out), c.status);
    EXPECT_EQ(
        out != nullptr ? or_none(xfilter_message_data_get_content(out)) : "-",
        from_file);
  }
  XMessageData *out;
  ASSERT_EQ(run_bytes(bytes, "text/html", &out), XF_CONVERTED);
  EXPECT_STREQ(xfilter_message_data_get_content(out), "<b>raw</b>");
  EXPECT_EQ(xfilter_message_data_get_attribute(out, XMD_SUBJECT), nullptr);
}

TEST_F(ContentFilterTest, ErrorsAndTypeErrors) {
  XMessageData *out;
  EXPECT_EQ(run_on(dir_.file("missing.eml"), "message/rfc822", &out), XF_ERROR);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(run_on(dir_.path(), "message/rfc822", &out), XF_ERROR);
  // The type is checked before the file is opened, so a directory, which gives XF_ERROR as a
  // message, gives a type error here.
  EXPECT_EQ(run_on(dir_.path(), "image/png", &out), XF_TYPE_ERROR);
  EXPECT_EQ(run_on(dir_.path(), "message/rfc822x", &out), XF_TYPE_ERROR);

  // Message data with neither a file nor bytes: there is nothing to parse, which is an error and
  // not an empty message.
  XMessageDataPtr no_file(xfilter_message_data_new(nullptr, "message/rfc822"));
  XFilterResultPtr result(xfilter_result_new());
  EXPECT_EQ(xfilter_exec(filter_.get(), no_file.get(), result.get()), XF_ERROR);
  LogCapture log;
  // The result is checked before anything else is used, so the NULL filter does not matter in this
  // call.
  EXPECT_EQ(xfilter_content_func(nullptr, no_file.get(), nullptr), XF_ERROR);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "xfilter_content_func: assertion 'result != NULL' failed"}));
}

// The words of a message whose text the splitter reads as it is made are
// those of its whole text: a chain of the two filters against the text
// filter alone and the whole text split after it.
TEST_F(ContentFilterTest, TextReadAsItIsMadeGivesTheWordsOfTheWholeText) {
  std::string long_words, long_html;
  // 300000 bytes are more than four of the filter's 64 KiB pieces, so the splitter has to carry on
  // across several piece ends. Numbers, Japanese text and web addresses vary what it meets there.
  for (int i = 0; long_words.size() < 300000; i++) {
    long_words += "word" + std::to_string(i % 977) + " 3.14 日本語のテキスト ";
    if (i % 50 == 0) long_words += "http://shop.test/p?id=" + std::to_string(i);
    if (i % 13 == 0) long_words += "\n";
  }
  for (int i = 0; long_html.size() < 300000; i++)
    long_html +=
        "<p>caf&eacute; <b>item " + std::to_string(i) + "</b> &amp; more</p>\n";
  // Each message must begin with its Subject line, as the last check below cuts the expected
  // subject out of it by position.
  const std::string messages[] = {
      "Subject: plain\nContent-Type: text/plain; charset=utf-8\n\n" +
          long_words,
      "Subject: html\nContent-Type: text/html\n\n" + long_html,
      "Subject: parts\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
      "Content-Type: text/plain; charset=utf-8\n\n" +
          long_words + "\n--b\nContent-Type: text/html\n\n" + long_html +
          "\n--b\nContent-Type: application/pdf; name=report.pdf\n\nPDF\n"
          "--b--\n",
  };
  // With the splitter right behind it, the content filter hands over a reader and the words are
  // made as the text is read, provided debug output is off.
  static const XFilterConstructor kSplitting[] = {
      xfilter_content_filter_new, xfilter_wordsep_filter_new, nullptr};
  // With no filter after it, the content filter stores the whole text, which the test then splits
  // in one call.
  static const XFilterConstructor kTextOnly[] = {xfilter_content_filter_new,
                                                 nullptr};
  // The manager and the input are freed on return, and the result alone is handed back.
  auto run = [](const XFilterConstructor *chain, const std::string &message) {
    XFilterManagerPtr mgr(xfilter_manager_new());
    xfilter_manager_add_filters(mgr.get(), chain);
    XMessageDataPtr in(xfilter_message_data_new_from_bytes(
        message.data(), message.size(), "message/rfc822"));
    return XFilterResultPtr(xfilter_manager_run(mgr.get(), in.get()));
  };
  for (const std::string &message : messages) {
    SCOPED_TRACE(message.substr(0, 20));
    XFilterResultPtr split = run(kSplitting, message);
    XFilterResultPtr text = run(kTextOnly, message);
    ASSERT_EQ(xfilter_result_get_status(split.get()), XF_CONVERTED);
    ASSERT_EQ(xfilter_result_get_status(text.get()), XF_CONVERTED);
    XMessageData *words = xfilter_result_get_message_data(split.get());
    GCharPtr whole(
        wordsep_split(xfilter_message_data_get_content(
                          xfilter_result_get_message_data(text.get())),
                      false, false));
    std::string got = xfilter_message_data_get_content(words);
    // Two empty or cut-off outputs could also be equal; this makes sure that a long text was
    // really compared.
    EXPECT_GT(got.size(), 100000u);
    // Compared as a plain condition, so a failure does not print both texts, each over 100000
    // bytes long.
    EXPECT_TRUE(got == whole.get());
    // The subject must survive the splitter as well. "Subject: " is 9 characters long; in the
    // first message the line ends at 14, so 5 characters from position 9 give "plain".
    EXPECT_STREQ(xfilter_message_data_get_attribute(words, XMD_SUBJECT),
                 message.substr(9, message.find('\n') - 9).c_str());
  }
}

}  // namespace
