/*
 * Pushes small HTML documents through the parser and compares the text that comes out, along with
 * chunk boundaries, warnings and inputs of several megabytes. All tests but the one for NULL
 * arguments go through a helper that parses the same bytes from a temporary file and from memory
 * and expects equal chunks, so one expectation covers both constructors. A further helper joins
 * the chunks where only the text matters.
 */
#include "html/html-parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/testutil.h"

namespace {

// Takes ownership of parser. Each chunk is copied at once, because the next call clears the
// storage it points into.
std::vector<std::string> run(HtmlParser *parser) {
  std::vector<std::string> out;
  while (const char *chunk = html_parser_next(parser)) out.push_back(chunk);
  html_parser_free(parser);
  return out;
}

// Runs the parser over html (in charset) and returns its chunks; the parser
// over the same html in memory must give the same chunks.
std::vector<std::string> chunks(const std::string &html,
                                const char *charset = "UTF-8") {
  FILE *fp = tmpfile();
  fwrite(html.data(), 1, html.size(), fp);
  // Writing leaves the position at the end of the file, where the parser would find no input.
  rewind(fp);
  ConvConverter *conv = conv_converter_new(charset, nullptr);
  std::vector<std::string> out = run(html_parser_new(fp, conv));
  // The first parser is gone by now, so fp can be closed; conv is still borrowed by the second
  // one.
  fclose(fp);
  EXPECT_TRUE(run(html_parser_new_for_text(html, conv)) == out)
      << "in memory and from a file differ";
  conv_converter_free(conv);
  return out;
}

std::string text(const std::string &html, const char *charset = "UTF-8") {
  std::string all;
  for (const std::string &c : chunks(html, charset)) all += c;
  return all;
}

// Some rows pin limits. In "&abcdefg;" the semicolon lies beyond the six-byte entity body, so the
// "&" is plain text. In "a<style>never closed" parsing resumes right after "<style", which leaves
// the ">" in the output. In "1 < 2 and 3 > 2" everything from "<" to ">" is one tag.
TEST(HtmlToTextTest, Conversion) {
  static const struct {
    std::string html;
    std::string text;
  } cases[] = {
      // White space.
      {"  \n  Hello   big\n\tworld  ", "Hello big world"},
      {"<pre>  a\r\n\tb  </pre> c", "  a\n\tb   c"},
      {"one <b>two</b>", "one two"},
      {"one<b>two</b>", "onetwo"},
      // Entities.
      {"&lt;b&gt;", "<b>"},
      {"&amp;amp;", "&amp;"},
      {"&#65;&#x41;&#233;", "A&#x41;\xC3\xA9"},
      {"a&#10;b", "a\nb"},
      {"&#146;&#133;&#150;&#153;&#156;", "'...-™œ"},
      {"&nbsp;&nbsp;x", "  x"},
      {"&eacute;&Yacute;&yuml;&szlig;&copy;", "éÝÿß©"},
      {"&Scaron;&trade;&fnof;&OElig;&circ;&tilde;", "Š™ƒŒˆ˜"},
      {"&quot;q&quot;", "\"q\""},
      {"AT&T and more", "AT&T and more"},
      {"&abcdefg;", "&abcdefg;"},
      {"&bogus;", "&bogus;"},
      {"&EACUTE;", "&EACUTE;"},
      {"&#0;&#55296;", "&#0;&#55296;"},
      // Block tags.
      {"a<br><br>b", "a\n\nb"},
      {"<p>first", "first"},
      {"a<p>b", "a\n\nb"},
      {"a<P>b<p>c", "a\n\nb\n\nc"},
      {"a<hr>b", "a\n" + std::string(48, '-') + "\nb"},
      {"<hr>x", std::string(48, '-') + "\nx"},
      {"a<div>b</div>c", "a\nb\nc"},
      {"<ul><li>one<li>two</ul>", "one\ntwo\n"},
      {"<h1>Title</h1>text", "Title\n\ntext"},
      {"<table><tr><td>a</td><td>b</td></tr></table>end", "ab\n\nend"},
      {"<a href=\"http://x.test/\">link</a>", "link"},
      {"<BR/>x<Br />y", "\nx\ny"},
      {"<pre class=\"c\">  x</pre>", "  x"},
      {"<title>T</title>body", "Tbody"},
      {"<!DOCTYPE html>x", "x"},
      {"< >x", "x"},
      {"<H1>Big</H1>x", "Big\n\nx"},
      {"a<DIV\nclass=x>b", "a\nb"},
      {"a<br\tclear=all>b<brx>c", "a\nbc"},
      {"a<blockquote>b</blockquote>c", "abc"},
      {"a<h12345678>b</h12345678>c", "a\nb\n\nc"},
      {"a<span>b</span><strong>c</strong><s>d</s><Sty>e", "abcde"},
      {"a<p " + std::string(9000, 'x') + ">b", "a\n\nb"},
      {"ab&amp;cd  ef", "ab&cd ef"},
      {"<pre>ab  cd</pre>", "ab  cd"},
      // Lost text, comments, ignored elements.
      {"1 < 2 and 3 > 2", "1 2"},
      {"a<!-- <p>hidden</p> -->b", "ab"},
      {"a<STYLE type=\"text/css\">p { x }</StYlE>b", "ab"},
      {"a<script>\nvar x = 1;\nif (x < 2) {}\n</script>b", "ab"},
      {"x<scripts>y</script>z", "xz"},
      {"text<!-- never closed", "text never closed"},
      {"a<style>never closed", "a>never closed"},
      {"a<b", "ab"},
      {"", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(text(c.html), c.text);
  }
}

// The second call stops at the "<" of the closing tag; the third consumes that tag and finds no
// text, hence the empty chunk. Empty input gives NULL on the first call.
TEST(HtmlToTextTest, ChunksEndBeforeTagsThatFollowText) {
  EXPECT_EQ(chunks("a<b>b</b>"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_TRUE(chunks("").empty());
}

TEST(HtmlToTextTest, LinesAreConvertedFromTheDeclaredCharset) {
  EXPECT_EQ(text("caf\xE9 &eacute;", "ISO-8859-1"), "café é");
  EXPECT_EQ(text("bad \xFF here", "x-unknown-charset"), "bad _ here");
}

// The quote has no partner inside the tag, so attribute scanning warns and stops, but the name p
// still makes the blank line.
TEST(HtmlToTextTest, BrokenQuoteWarnsOnceAndTheTagStillActs) {
  LogCapture log;
  EXPECT_EQ(text("a<p class=\"x id=1>b"), "a\n\nb");
  // Once for each parse: from the file, then from memory.
  const std::string warning =
      "html_get_tag(): syntax error in tag: 'p class=\"x id=1'\n";
  EXPECT_EQ(log.messages(), (std::vector<std::string>{warning, warning}));
  EXPECT_EQ(log.entries()[0].domain, "Brenvok");
}

TEST(HtmlToTextTest, LongLinesAndLongConstructsAreHandledWhole) {
  // Large texts are compared whole, never printed.
  std::string word(20000, 'w');
  // The word overflows the 8192-byte line buffer and arrives in pieces of at most 8191 bytes,
  // which must join without a gap.
  EXPECT_TRUE(text(word) == word);
  std::string comment = "<!--" + std::string(5 * 1024 * 1024, 'c');
  EXPECT_EQ(text(comment + "\n-->after"), "after");
  // With no ">" in the input, only the "<" is dropped and the rest is content.
  std::string tag = "<" + std::string(5 * 1024 * 1024, 't');
  EXPECT_TRUE(text(tag) == std::string(5 * 1024 * 1024, 't'));
  // Many unterminated comments and tags: each leaves its text.
  std::string comments, expected;
  // Each newline becomes a pending space written before the next x, so the first x has none and
  // the last newline leaves nothing.
  for (int i = 0; i < 100000; i++) comments += "<!--x\n";
  for (int i = 0; i < 100000; i++) expected += i == 0 ? "x" : " x";
  EXPECT_TRUE(text(comments) == expected);
  std::string opens(1000000, '<');
  EXPECT_TRUE(text(opens).empty());
}

TEST(HtmlToTextTest, MissingArgumentsAreReported) {
  LogCapture log;
  ConvConverter *conv = conv_converter_new("UTF-8", nullptr);
  EXPECT_EQ(html_parser_new(nullptr, conv), nullptr);
  // stdin is never read: the NULL converter is rejected first.
  EXPECT_EQ(html_parser_new(stdin, nullptr), nullptr);
  EXPECT_EQ(html_parser_new_for_text("x", nullptr), nullptr);
  conv_converter_free(conv);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "html_parser_new: assertion 'fp != NULL' failed",
                "html_parser_new: assertion 'conv != NULL' failed",
                "html_parser_new_for_text: assertion 'conv != NULL' failed"}));
}

}  // namespace
