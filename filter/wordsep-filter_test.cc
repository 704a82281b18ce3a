/*
 * Pins down what the word splitter returns in three ways: tables of texts with their exact words,
 * comparisons in which two routes through the splitter must agree, and runs of the whole filter on
 * message data. The helpers split() and split_pieces() turn the returned C strings into
 * std::string, so a test compares values and frees nothing itself. The comparisons use split() or
 * wordsep_split() as the reference, so an error common to both routes shows up only in the tables.
 */
#include "filter/wordsep-filter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "util/owned.h"
#include "util/testutil.h"

namespace {

// The text goes in as a C string, so one with a NUL byte inside would be split only as far as that
// byte.
std::string split(const std::string &text, bool url_words = false,
                  bool header_text = false) {
  char *out = wordsep_split(text.c_str(), url_words, header_text);
  std::string s = out;
  g_free(out);
  return s;
}

TEST(WordsepSplitTest, WorkedExamples) {
  static const struct {
    const char *text;
    bool header_text;
    const char *words;
  } cases[] = {
      {"Hello, world!", false, "Hello world!"},
      {"Price: $100 or 3.14 at 1,000 e-mail don't", false,
       "Price $100 or 3.14 at 1,000 e-mail don't"},
      {"I am a cat", false, "am cat"},
      {"See http://www.shop.test/page?id=42 now", false,
       "See Url*shop Url*test Url*page Url*id Url*42 now"},
      {"日本語のテキストです", false, "日本語 テキスト"},
      {"ABC漢字カタカナひらがな", false, "ABC 漢字 カタカナ ひらがな"},
      {"ABCかなカナ漢字", false, "ABC カナ 漢字"},
      {"カード すごーい", false, "カード すごーい"},
      {"テスト・データ", false, "テスト データ"},
      {"a.b.c 1.2.3 3. x", false, "1.2.3"},
      {"Re: http://x.test", true, "Re http test"},
      {"Re: http://x.test", false, "Re Url*test"},
      {"(http://a.b)", false, "http"},
      {"HTTP://shop.test", false, "HTTP shop test"},
      {"www.shop.test", false, "www shop test"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split(c.text, false, c.header_text), c.words);
  }
}

TEST(WordsepSplitTest, BoundaryAndDropRules) {
  const std::string w42(42, 'w');
  // The length limit is inclusive: 42 characters are kept and 43 are dropped whole, not shortened.
  // "!!!" survives because "!" is not treated as punctuation and three characters pass the
  // one-character rule.
  static const struct {
    std::string text;
    std::string words;
  } cases[] = {
      {"", ""},
      {"   \t\n ", ""},
      {w42, w42},
      {w42 + "x", ""},
      {"ab " + w42 + "x cd", "ab cd"},
      {"ひらがなです", "ひらがなです"},  // five and more hiragana: one word
      {"です", ""},                      // a two-hiragana word
      {"猫", "猫"},                      // a lone ideograph
      {"x", ""},                         // a lone other character
      {"http://shop.test/a", "Url*shop Url*test"},  // URL at the start
      {"https://www.deals.test", "Url*deals Url*test"},
      {"ab http:// cd", "ab  cd"},  // the empty URL still gets its space
      {"go\tnow", "go now"},
      // The vertical tab is no white space to GLib: it neither ends a word
      // nor is it trimmed off one.
      {"x\vab\vy", "x\vab\vy"},
      {"ab \vcd\v", "ab \vcd\v"},
      {"\v\v", "\v\v"},
      {"!!!", "!!!"},
      {"「引用」です", "引用"},
      {"ＡＢＣ全角", "ＡＢＣ 全角"},
      {"Café naïve", "Café naïve"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split(c.text), c.words);
  }
}

TEST(WordsepSplitTest, UrlWordsArePrefixedAndHoldNoUrls) {
  EXPECT_EQ(split("shop.test/http://x.test", true),
            "Url*shop Url*test Url*http Url*test");
  EXPECT_EQ(split("http://a.test/b", false, true), "http test");
}

TEST(WordsepSplitTest, BrokenUtf8StaysInsideWords) {
  // Each undecodable byte counts as one character without properties, so it makes no boundary next
  // to Latin letters. The lone \xc3 at the end is a token of one such character and is dropped
  // like a single letter.
  EXPECT_EQ(split("ab\xff\xfe cd \xc3"), "ab\xff\xfe cd");
}

TEST(WordsepSplitTest, LargeTextIsSplitWhole) {
  std::string text;
  for (int i = 0; i < 200000; i++)
    text += "word" + std::to_string(i % 5000) + " ";
  std::string words = split(text);
  // Every word has at least five characters, so none is dropped, and only the space after the last
  // one is missing from the output.
  EXPECT_EQ(words.size(), text.size() - 1);
}

// Runs of letters and digits taken at once split exactly as character by
// character, on random texts of the pieces every rule looks at: digits
// around "." and ",", punctuation, white space, kana with prolonged sound
// marks, ideographs, wide forms, URLs, broken UTF-8, long words.
TEST(WordsepSplitTest, TakingPlainRunsAtOnceSplitsAsStepByStep) {
  // The last piece has 46 characters, so it exceeds the word limit by itself. "\xe3\x81" is the
  // start of a three-byte character that no other piece completes, so its bytes are decoded one by
  // one.
  static const char *const kPieces[] = {
      "a",        "Z",
      "7",        "x9",
      ".",        ",",
      "!",        "$",
      "'",        "-",
      "_",        "+",
      "(",        " ",
      "\t",       "\n",
      "\x01",     "\x7f",
      "ー",       "カ",
      "か",       "漢",
      "ａ",       "１",
      "○",        "\xff",
      "\xe3\x81", "é",
      "http://",  "https://www.",
      "3.14",     "1,000",
      "ab.cd",    "abcdefghijklmnopqrstuvwxyz0123456789abcdefghij"};
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(13);
  for (int round = 0; round < 20000; round++) {
    std::string text;
    int pieces = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < pieces; i++)
      text += kPieces[rng() % (sizeof(kPieces) / sizeof(kPieces[0]))];
    // Only with both flags off are URLs looked for. The stepwise setting is handed on to the
    // splitter for the URL's own words, so those are compared too.
    for (bool url_words : {false, true}) {
      for (bool header_text : {false, true}) {
        GCharPtr fast(wordsep_split(text.c_str(), url_words, header_text));
        GCharPtr slow(
            wordsep_split_stepwise(text.c_str(), url_words, header_text));
        // ASSERT ends the test at the first difference instead of reporting up to 80,000 of them.
        ASSERT_STREQ(fast.get(), slow.get()) << "text: " << text;
      }
    }
  }
}

// Hands out a text in pieces cut at the given offsets.
class TextPieces : public PullProducer {
 public:
  // The cuts must ascend and stay within the text. The text's size is added as the last cut, so
  // {3} on a text of 10 bytes gives the pieces [0, 3) and [3, 10).
  TextPieces(const std::string &text, std::vector<size_t> cuts)
      : text_(text), cuts_(std::move(cuts)) {
    cuts_.push_back(text.size());
  }
  // Appends and never clears *out, because the reader's caller keeps the unfinished word there.
  // Returning false with the failure flag untouched means a normal end.
  bool more(std::string *out, bool *) override {
    if (next_ == cuts_.size()) return false;
    size_t from = next_ == 0 ? 0 : cuts_[next_ - 1];
    out->append(text_, from, cuts_[next_++] - from);
    return true;
  }

 private:
  std::string text_;
  std::vector<size_t> cuts_;
  size_t next_ = 0;
};

std::string split_pieces(const std::string &text, std::vector<size_t> cuts) {
  TextPieces pieces(text, std::move(cuts));
  GCharPtr words(wordsep_split_reader(&pieces));
  // The marker keeps a failed read distinct from a text that has no words.
  return words != nullptr ? words.get() : "(failed)";
}

// Whatever the pieces a text arrives in, its words are those of the whole.
TEST(WordsepSplitTest, TextReadInPiecesSplitsAsWhole) {
  static const char *const kTexts[] = {
      "one word and another  across\n\n edges",
      "3.14 and 1,000 e-mail: 2. x",
      "see http://www.shop.test/page?id=42 now https://a.b/c",
      "日本語のテキストです カード すごーい テスト・データ",
      "ABC漢字カタカナひらがな\u3000全角\u3000\u3000スペース",
      "lines\r\nend\r\n\r\nin CR LF\r\n",
      "a\v\v\v x y \v\v\vz",  // white space that is only trimmed
      "broken \xE3\x81 utf-8 \xFF\xFE bytes",
      "averyveryverylongwordthatgoesonandonforeverandeverandever short",
      "   leading and trailing   ",
      "",
  };
  for (const char *text : kTexts) {
    SCOPED_TRACE(text);
    std::string whole = split(text);
    std::string t = text;
    // Cut at every offset, then into pieces of one byte.
    for (size_t k = 0; k <= t.size(); k++)
      EXPECT_EQ(split_pieces(t, {k}), whole) << "cut at " << k;
    // With one-byte pieces, white space and the character after it always arrive separately, so
    // the search for a split point must look back at the last byte of the previous piece.
    std::vector<size_t> bytes;
    for (size_t k = 1; k < t.size(); k++) bytes.push_back(k);
    EXPECT_EQ(split_pieces(t, bytes), whole) << "one byte at a time";
  }
}

// A text much longer than any piece, of words and runs of every kind, cut
// at random offsets.
TEST(WordsepSplitTest, LongTextReadInRandomPiecesSplitsAsWhole) {
  static const char *const kBits[] = {
      "word",           " ",    "\n",   "3",  ".",      "14",
      "http://x.test/", "日本", "カナ", "ー", "\u3000", "\v",
      "\xE3",           ",",    "ab-c"};
  std::mt19937 rng(7);
  std::string text;
  while (text.size() < 200000) text += kBits[rng() % std::size(kBits)];
  std::vector<size_t> cuts;
  // Steps of 1 to 3000 bytes keep the cuts ascending and the pieces non-empty.
  for (size_t at = 0; (at += 1 + rng() % 3000) < text.size();)
    cuts.push_back(at);
  EXPECT_EQ(split_pieces(text, cuts), split(text));
}

// A reader that fails gives no words: the text is not all there.
TEST(WordsepSplitTest, AFailedReaderGivesNoWords) {
  // The first piece already lets "some" be split off and written before the second call fails, so
  // this checks that words finished earlier are discarded too.
  class Failing : public PullProducer {
   public:
    bool more(std::string *out, bool *failed) override {
      if (given_) {
        *failed = true;
        return false;
      }
      given_ = true;
      *out += "some words ";
      return true;
    }

   private:
    bool given_ = false;
  } failing;
  EXPECT_EQ(wordsep_split_reader(&failing), nullptr);
}

TEST(WordsepFilterTest, SplitsContentAndHeadersWithoutUrlsInHeaders) {
  XFilterPtr filter(xfilter_wordsep_filter_new());
  EXPECT_STREQ(xfilter_get_name(filter.get()), "wordsep");
  EXPECT_EQ(xfilter_get_type(filter.get()), XF_CONTENT);
  XMessageDataPtr in(
      xfilter_message_data_new("Visit http://win.test today!", "text/html"));
  // The subject is set before the sender, yet the debug output expected below has the sender
  // first: the filter walks the attributes by index, not in the order they were set.
  xfilter_message_data_set_attribute(in.get(), XMD_SUBJECT,
                                     "Re: http://x.test offer", 0);
  xfilter_message_data_set_attribute(in.get(), XMD_FROM, "Ann <a@b.test>", 0);
  XFilterResultPtr result(xfilter_result_new());

  xfilter_set_debug_mode(1);
  StreamCapture err(stderr);
  EXPECT_EQ(xfilter_exec(filter.get(), in.get(), result.get()), XF_CONVERTED);
  std::string debug = err.text();
  // The mode is set without naming a filter, so it is switched off again before other tests run.
  xfilter_set_debug_mode(0);

  EXPECT_EQ(xfilter_result_get_status(result.get()), XF_CONVERTED);
  XMessageData *out = xfilter_result_get_message_data(result.get());
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(xfilter_message_data_get_mime_type(out), "text/html");
  EXPECT_STREQ(xfilter_message_data_get_content(out),
               "Visit Url*win Url*test today!");
  EXPECT_STREQ(xfilter_message_data_get_attribute(out, XMD_SUBJECT),
               "Re http test offer");
  EXPECT_STREQ(xfilter_message_data_get_attribute(out, XMD_FROM), "Ann test");
  EXPECT_EQ(xfilter_message_data_get_attribute(out, XMD_TO), nullptr);
  EXPECT_EQ(xfilter_message_data_get_attribute(out, XMD_CC), nullptr);
  EXPECT_EQ(debug, "header: Ann <a@b.test>\nheader: Re: http://x.test offer\n");
}

TEST(WordsepFilterTest, NonTextInputIsATypeErrorAndNullResultAPrecondition) {
  XFilterPtr filter(xfilter_wordsep_filter_new());
  XMessageDataPtr in(xfilter_message_data_new("x", "message/rfc822"));
  XFilterResultPtr result(xfilter_result_new());
  EXPECT_EQ(xfilter_exec(filter.get(), in.get(), result.get()), XF_TYPE_ERROR);
  EXPECT_EQ(xfilter_result_get_status(result.get()), XF_TYPE_ERROR);
  EXPECT_EQ(xfilter_result_get_message_data(result.get()), nullptr);

  LogCapture log;
  // The input still has the wrong type, but XF_ERROR is expected: the NULL result is reported
  // ahead of the type.
  EXPECT_EQ(xfilter_wordsep_func(filter.get(), in.get(), nullptr), XF_ERROR);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "xfilter_wordsep_func: assertion 'result != NULL' failed"}));
}

}  // namespace
