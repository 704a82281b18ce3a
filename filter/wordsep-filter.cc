#include "filter/wordsep-filter.h"

#include <cstring>
#include <string>

#include "util/owned.h"

namespace {

// Longer words are dropped: they are hashes, encodings or run-together junk.
constexpr int kMaxWordChars = 42;

enum class Script { kOther, kHiragana, kKatakana, kIdeograph };

struct CharProps {
  bool wide = false;
  bool space = false;
  bool punct = false;
  bool digit = false;
  bool modifier = false;
  Script script = Script::kOther;
};

bool in(gunichar c, gunichar lo, gunichar hi) { return c >= lo && c <= hi; }

bool is_wide(gunichar c) {
  // Circles used as bullets and marks in Japanese text count as wide.
  return g_unichar_iswide(c) || c == 0x25CB || c == 0x25CE || c == 0x25CF ||
         c == 0x25D0 || c == 0x25D1;
}

Script script_of(gunichar c) {
  if (in(c, 0x3041, 0x3096) || in(c, 0x309D, 0x309F)) return Script::kHiragana;
  if (in(c, 0x30A1, 0x30FA) || in(c, 0x30FD, 0x30FF) || in(c, 0x31F0, 0x31FF))
    return Script::kKatakana;
  if (in(c, 0x2E80, 0x2FDF) || c == 0x3005 || c == 0x3007 ||
      in(c, 0x3021, 0x3029) || in(c, 0x3038, 0x303B) || in(c, 0x3400, 0x4DBF) ||
      in(c, 0x4E00, 0x9FFF) || in(c, 0xF900, 0xFAFF) || in(c, 0x20000, 0x2FFFF))
    return Script::kIdeograph;
  return Script::kOther;
}

// Decodes the character at p, of which at most left bytes remain, into *c
// and returns its length. A byte that does not start valid UTF-8 stands for
// itself as one plain character (*c is 0 then).
int decode(const char *p, size_t left, gunichar *c) {
  if (static_cast<unsigned char>(*p) < 0x80) {
    *c = static_cast<unsigned char>(*p);
    return 1;
  }
  gunichar u = g_utf8_get_char_validated(p, static_cast<gssize>(left));
  if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2) ||
      u == 0) {
    *c = 0;
    return 1;
  }
  *c = u;
  return static_cast<int>(g_utf8_next_char(p) - p);
}

// The properties of the ASCII characters, taken once from the same GLib
// functions, since most of every text is ASCII.
struct AsciiProps {
  CharProps props[128];
  // Letters, digits and the like: neither wide, white space, punctuation
  // nor a modifier, of no particular script. One such character after
  // another never ends a token.
  bool plain[128] = {};
  AsciiProps() {
    for (gunichar c = 1; c < 128; c++) {
      CharProps &p = props[c];
      p.wide = is_wide(c);
      p.space = g_unichar_isspace(c);
      p.digit = g_unichar_isdigit(c);
      p.modifier = g_unichar_type(c) == G_UNICODE_MODIFIER_LETTER;
      p.script = p.wide ? script_of(c) : Script::kOther;
      p.punct =
          g_unichar_ispunct(c) && c != '!' && c != '$' && c != '\'' && c != '-';
      plain[c] = !p.wide && !p.space && !p.punct && !p.modifier &&
                 p.script == Script::kOther;
    }
  }
};

const AsciiProps &ascii_props() {
  static const AsciiProps table;
  return table;
}

class Splitter {
 public:
  Splitter(bool url_words, bool header_text, bool take_runs = true)
      : ascii_(ascii_props()),
        url_words_(url_words),
        header_text_(header_text),
        take_runs_(take_runs) {}
  ~Splitter() {
    if (out_ != nullptr) g_string_free(out_, TRUE);
  }
  Splitter(const Splitter &) = delete;
  Splitter &operator=(const Splitter &) = delete;

  // Splits the whole of [text, end).
  void split(const char *text, const char *end) {
    start_ = pos_ = text;
    end_ = end;
    output(static_cast<size_t>(end - text));
    scan(end);
    finish();
  }
  // Splits the text in [text, end), which begins with the current token
  // (the text before it was given and split already), as far as limit.
  // Returns how many bytes at text's start the next call no longer needs.
  // REQUIRES: limit <= end; no character before limit has its lookahead
  // (the next character, a URL, a run of white space) reach past limit.
  size_t split_part(const char *text, const char *end, const char *limit) {
    output(0);
    start_ = text;
    pos_ = text + scanned_;
    end_ = end;
    scan(limit);
    scanned_ = static_cast<size_t>(pos_ - start_);
    return static_cast<size_t>(start_ - text);
  }
  // The offset in [text, end) up to which split_part() may split: the end
  // of the last run of ASCII white space that a character other than white
  // space follows, looked for from offset from on; 0 when there is none.
  size_t safe_limit(const char *text, const char *end, size_t from) const;
  // Writes the last token, after the last part was split.
  void finish() {
    if (start_ < pos_ && !dropped(n_)) emit(start_, pos_);
  }
  // Returns the words written (g_free them).
  char *take() {
    output(0);
    GString *out = out_;
    out_ = nullptr;
    return g_string_free(out, FALSE);
  }

 private:
  void output(size_t expected) {
    if (out_ == nullptr) out_ = g_string_sized_new(expected);
  }
  void scan(const char *limit);
  CharProps examine(const char *pos, gunichar c, int len) const;
  bool boundary(const CharProps &c) const;
  bool dropped(int n) const;
  bool emit(const char *start, const char *stop);
  const char *skip_space(const char *pos) const;
  // Returns the end of a URL starting at pos (its words written), or NULL
  // when there is none.
  const char *take_url(const char *pos);

  const AsciiProps &ascii_;  // looked up once, not for every character
  const char *end_ = nullptr;
  bool url_words_;
  bool header_text_;
  bool take_runs_;  // plain runs at once (false: character by character)
  GString *out_ = nullptr;       // g_realloc grows it without a copy of it all
  const char *start_ = nullptr;  // the current token's first byte
  const char *pos_ = nullptr;    // the scan position
  int n_ = 0;                    // characters in the current token
  size_t scanned_ = 0;           // between parts: pos_ - start_
  CharProps last_;               // P: the character examined last
  bool last_plain_ = false;      // P is a plain ASCII character
  Script before_last_ = Script::kOther;  // Q's script class
};

CharProps Splitter::examine(const char *pos, gunichar c, int len) const {
  CharProps props;
  if (c == 0) return props;  // an undecodable byte
  if (c < 128) {
    props = ascii_.props[c];
  } else {
    props.wide = is_wide(c);
    props.space = g_unichar_isspace(c);
    props.digit = g_unichar_isdigit(c);
    props.modifier = g_unichar_type(c) == G_UNICODE_MODIFIER_LETTER;
    props.script = props.wide ? script_of(c) : Script::kOther;
    props.punct = g_unichar_ispunct(c);
  }
  // 3.14 and 1,000 stay one word.
  if (props.punct && (*pos == '.' || *pos == ',') && last_.digit &&
      pos + len < end_) {
    gunichar next;
    decode(pos + len, end_ - (pos + len), &next);
    if (next != 0 && g_unichar_isdigit(next)) props.punct = false;
  }
  return props;
}

bool Splitter::boundary(const CharProps &c) const {
  const CharProps &p = last_;
  if (c.wide != p.wide) return true;
  if (c.punct != p.punct) return true;
  if (c.space || p.punct) return true;
  if ((c.script == Script::kIdeograph) != (p.script == Script::kIdeograph))
    return true;
  if (p.script == Script::kKatakana && c.script != Script::kKatakana &&
      !c.modifier)
    return true;
  if (p.script == Script::kHiragana && c.script != Script::kHiragana &&
      !c.modifier)
    return true;
  if (p.script == Script::kOther && c.script != Script::kOther && !p.modifier)
    return true;
  // A prolonged sound mark continues a word only within one script.
  if (p.modifier && before_last_ != c.script) return true;
  return false;
}

// The drop rules, on the token's last two characters (P and Q).
bool Splitter::dropped(int n) const {
  if (last_.punct) return true;
  if (n == 1 && last_.script != Script::kIdeograph) return true;
  if (n == 2 && last_.script == Script::kHiragana &&
      before_last_ == Script::kHiragana)
    return true;
  return n > kMaxWordChars;
}

// Writes the token trimmed of ASCII white space at both ends, as g_strstrip
// would trim it. Returns false, writing nothing, when nothing is left. Every
// such character also ends a token, so in practice nothing is trimmed.
bool Splitter::emit(const char *start, const char *stop) {
  while (start < stop && g_ascii_isspace(*start)) start++;
  while (stop > start && g_ascii_isspace(stop[-1])) stop--;
  if (start == stop) return false;
  if (out_->len > 0) g_string_append_c(out_, ' ');
  if (url_words_) g_string_append_len(out_, "Url*", 4);
  g_string_append_len(out_, start, stop - start);
  return true;
}

const char *Splitter::skip_space(const char *pos) const {
  while (pos < end_) {
    gunichar c;
    int len = decode(pos, end_ - pos, &c);
    if (c == 0 || !(c < 128 ? ascii_.props[c].space : g_unichar_isspace(c)))
      break;
    pos += len;
  }
  return pos;
}

const char *Splitter::take_url(const char *pos) {
  const char *body;
  if (*pos != 'h') return nullptr;  // the common case, decided at once
  if (g_str_has_prefix(pos, "http://")) {
    body = pos + 7;
  } else if (g_str_has_prefix(pos, "https://")) {
    body = pos + 8;
  } else {
    return nullptr;
  }
  if (g_str_has_prefix(body, "www.")) body += 4;
  const char *stop = body;
  while (*stop >= 0x21 && *stop <= 0x7E) stop++;
  Splitter url(true, false, take_runs_);
  url.split(body, stop);
  GCharPtr words(url.take());
  if (out_->len > 0)
    g_string_append_c(out_, ' ');  // even when the URL gave no words
  g_string_append(out_, words.get());
  return stop;
}

size_t Splitter::safe_limit(const char *text, const char *end,
                            size_t from) const {
  const char *first = text + (from > 0 ? from : 1);
  for (const char *p = end - 1; p >= first; p--) {
    auto c = static_cast<unsigned char>(*p);
    auto b = static_cast<unsigned char>(p[-1]);
    if (c != 0 && c < 0x80 && !ascii_.props[c].space && b < 0x80 &&
        ascii_.props[b].space)
      return static_cast<size_t>(p - text);
  }
  return 0;
}

void Splitter::scan(const char *limit) {
  const char *start = start_;
  const char *pos = pos_;
  int n = n_;

  while (pos < limit) {
    if (!url_words_ && !header_text_ && pos == start) {
      if (const char *stop = take_url(pos)) {
        start = pos = stop;
        n = 0;
        continue;
      }
    }

    if (take_runs_ && (pos == start || last_plain_)) {
      // Nothing is cut at the first character of a token (which is no URL
      // here), nor between two plain characters: take a run of them at
      // once, as the steps below would one by one.
      const char *run = pos;
      while (run < end_ && static_cast<unsigned char>(*run) < 0x80 &&
             ascii_.plain[static_cast<unsigned char>(*run)])
        run++;
      if (run > pos) {
        // Q is the character before the run's last: P when the run is one
        // character long.
        if (run - pos > 1)
          before_last_ = Script::kOther;
        else
          before_last_ = last_.script;
        n += static_cast<int>(run - pos);
        last_ = ascii_.props[static_cast<unsigned char>(run[-1])];
        last_plain_ = true;
        pos = run;
        continue;
      }
    }

    gunichar c;
    int len = decode(pos, end_ - pos, &c);
    CharProps props = examine(pos, c, len);
    bool cut = pos > start && boundary(props);
    bool drop = cut && dropped(n);
    before_last_ = last_.script;
    last_ = props;
    last_plain_ = c != 0 && c < 128 && ascii_.plain[c];

    if (cut) {
      if (!drop && !emit(start, pos)) {
        // Trimming left nothing: C starts the next token, uncounted, and
        // no white space is skipped.
        start = pos;
        pos += len;
        n = 0;
        continue;
      }
      n = 0;
      start = pos;
      if (props.space) {
        pos = skip_space(pos);
        start = pos;
        continue;
      }
      pos += len;
      n = 1;
    } else if (props.space) {
      pos = skip_space(pos);
      start = pos;
      n = 0;
    } else {
      pos += len;
      n++;
    }
  }

  start_ = start;
  pos_ = pos;
  n_ = n;
}

}  // namespace

char *wordsep_split(const char *text, bool url_words, bool header_text) {
  Splitter splitter(url_words, header_text);
  splitter.split(text, text + strlen(text));
  return splitter.take();
}

char *wordsep_split_stepwise(const char *text, bool url_words,
                             bool header_text) {
  Splitter splitter(url_words, header_text, false);
  splitter.split(text, text + strlen(text));
  return splitter.take();
}

char *wordsep_split_reader(PullProducer *reader) {
  Splitter splitter(false, false);
  // The text from the current token's start on; split as far as the end of
  // its last white space run, where nothing later can change a word.
  std::string text;
  bool failed = false;
  bool at_nul = false;  // a NUL byte ends the text, as it ends a string
  while (!at_nul) {
    size_t old_size = text.size();
    if (!reader->more(&text, &failed)) break;
    size_t nul = text.find('\0', old_size);
    if (nul != std::string::npos) {
      text.resize(nul);
      at_nul = true;
      break;
    }
    const char *begin = text.data();
    const char *end = begin + text.size();
    size_t limit = splitter.safe_limit(begin, end, old_size);
    if (limit == 0) continue;
    text.erase(0, splitter.split_part(begin, end, begin + limit));
  }
  if (failed) return nullptr;
  splitter.split_part(text.c_str(), text.c_str() + text.size(),
                      text.c_str() + text.size());
  splitter.finish();
  return splitter.take();
}

XFilter *xfilter_wordsep_filter_new(void) {
  XFilter *filter = xfilter_new(XF_CONTENT, "wordsep");
  xfilter_set_content_filter_func(filter, xfilter_wordsep_func);
  return filter;
}

int xfilter_wordsep_func(XFilter *, XMessageData *msgdata,
                         XFilterResult *result) {
  if (int status =
          xfilter_check_text_input("xfilter_wordsep_func", msgdata, result))
    return status;
  const char *mime_type = xfilter_message_data_get_mime_type(msgdata);

  // The input may be the result's own message data: everything is read from
  // it before the output replaces it. A content made as it is read is
  // split as it comes, and never held whole.
  char *words;
  if (std::unique_ptr<PullProducer> reader =
          xfilter_message_data_take_content_reader(msgdata)) {
    words = wordsep_split_reader(reader.get());
    if (words == nullptr) {
      xfilter_result_set_status(result, XF_ERROR);
      return XF_ERROR;
    }
  } else {
    const char *content = xfilter_message_data_get_content(msgdata);
    words = wordsep_split(content != nullptr ? content : "", false, false);
  }
  XMessageData *output = xfilter_message_data_new(nullptr, mime_type);
  xfilter_message_data_set_content(output, words);

  for (int index = XMD_FROM; index <= XMD_SUBJECT; index++) {
    const char *value = xfilter_message_data_get_attribute(msgdata, index);
    if (value == nullptr) continue;
    xfilter_debug_print("header: %s\n", value);
    GCharPtr words(wordsep_split(value, false, true));
    xfilter_message_data_set_attribute(output, index, words.get(), 0);
  }

  xfilter_result_set_message_data(result, output);
  xfilter_result_set_status(result, XF_CONVERTED);
  return XF_CONVERTED;
}
