// Microbenchmarks of each stage a message passes: MIME scanning with text
// extraction, HTML to text, conversion of a line to UTF-8, word separation,
// the n-gram pass, the token table, store lookups, the probability memo,
// and classification of a message against trained databases.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "charset/code-conv.h"
#include "filter/bayes-db.h"
#include "filter/bayes-learn-filter.h"
#include "filter/bayes-memo.h"
#include "filter/bayes-private.h"
#include "filter/bayes-test-filter.h"
#include "filter/content-filter.h"
#include "filter/ngram-filter.h"
#include "filter/wordsep-filter.h"
#include "html/html-parser.h"
#include "kvs/data-dir.h"
#include "kvs/kvs-qdbm.h"
#include "kvs/kvs.h"
#include "mail/procheader.h"
#include "mail/procmime.h"
#include "mail/procmsg.h"
#include "mail/text-content.h"
#include "util/mem-stream.h"
#include "util/owned.h"

namespace {

const char *const kWords[] = {"offer",
                              "meeting",
                              "free",
                              "Project",
                              "report",
                              "click",
                              "http://shop.test/a?b=1",
                              "日本語のテキストです",
                              "$100",
                              "3.14",
                              "e-mail",
                              "don't",
                              "カタカナ",
                              "Money!!!",
                              "tomorrow",
                              "budget",
                              "approved",
                              "unsubscribe",
                              "www.example.org",
                              "naïve"};

std::string sample_text(size_t bytes) {
  std::string text;
  unsigned seed = 1;
  while (text.size() < bytes) {
    seed = seed * 1103515245 + 12345;
    text += kWords[(seed >> 16) % (sizeof(kWords) / sizeof(kWords[0]))];
    text += (seed >> 8) % 11 == 0 ? "\n" : " ";
  }
  return text;
}

std::string temp_dir() {
  std::string tmpl = g_get_tmp_dir() + std::string("/brenvok-micro-XXXXXX");
  return g_mkdtemp(tmpl.data());
}

void BM_WordsepSplit100KB(benchmark::State &state) {
  std::string text = sample_text(100 * 1024);
  for (auto _ : state) {
    char *words = wordsep_split(text.c_str(), false, false);
    benchmark::DoNotOptimize(words);
    g_free(words);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_WordsepSplit100KB);

// Trained databases shared by the classification benchmark.
void train_once() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string dir = temp_dir();
  xfilter_kvs_qdbm_register();
  xfilter_utils_prepare_data_dir(dir.c_str());
  xfilter_bayes_db_init(dir.c_str());
  for (int i = 0; i < 200; i++) {
    std::string text = sample_text(2000 + i);
    char *words = wordsep_split(text.c_str(), false, false);
    XMessageDataPtr m(xfilter_message_data_new(words, "text/plain"));
    g_free(words);
    XFilterResultPtr result(xfilter_result_new());
    xfilter_bayes_learn(nullptr, m.get(), result.get(), i % 2 == 0, true);
  }
}

void BM_ClassifyMessage(benchmark::State &state) {
  train_once();
  std::string text = sample_text(5000) + " unknownword Subject*offer";
  char *words = wordsep_split(text.c_str(), false, false);
  XMessageDataPtr m(xfilter_message_data_new(words, "text/plain"));
  g_free(words);
  XFilterPtr filter(xfilter_bayes_test_filter_new());
  for (auto _ : state) {
    XFilterResultPtr result(xfilter_result_new());
    benchmark::DoNotOptimize(xfilter_exec(filter.get(), m.get(), result.get()));
  }
}
BENCHMARK(BM_ClassifyMessage);

void BM_ScanAndExtract1MBMultipart(benchmark::State &state) {
  train_once();  // also prepares the temporary directory
  std::string msg =
      "From: a@example.org\nTo: b@example.org\nSubject: big\n"
      "Content-Type: multipart/mixed; boundary=BB\n\n";
  int part = 0;
  while (msg.size() < 1024 * 1024) {
    std::string body = sample_text(20000);
    switch (part++ % 3) {
      case 0:
        msg +=
            "--BB\nContent-Type: text/plain; charset=utf-8\n\n" + body + "\n";
        break;
      case 1:
        msg += "--BB\nContent-Type: text/html; charset=utf-8\n\n<p>" + body +
               "</p><br>\n";
        break;
      default: {
        char *b64 = g_base64_encode(
            reinterpret_cast<const guchar *>(body.data()), body.size());
        std::string encoded = b64;
        g_free(b64);
        msg +=
            "--BB\nContent-Type: text/plain; charset=utf-8\n"
            "Content-Transfer-Encoding: base64\n\n";
        for (size_t i = 0; i < encoded.size(); i += 76)
          msg += encoded.substr(i, 76) + "\n";
      }
    }
  }
  msg += "--BB--\n";
  std::string path = temp_dir() + "/big.eml";
  g_file_set_contents(path.c_str(), msg.data(), msg.size(), nullptr);

  XFilterPtr filter(xfilter_content_filter_new());
  for (auto _ : state) {
    XMessageDataPtr in(
        xfilter_message_data_read_file(path.c_str(), "message/rfc822"));
    XFilterResultPtr result(xfilter_result_new());
    benchmark::DoNotOptimize(
        xfilter_exec(filter.get(), in.get(), result.get()));
  }
  state.SetBytesProcessed(state.iterations() * msg.size());
}
BENCHMARK(BM_ScanAndExtract1MBMultipart);

void BM_HtmlToText100KB(benchmark::State &state) {
  std::string html = "<html><head><style>p {}</style></head><body>";
  while (html.size() < 100 * 1024)
    html += "<p class=x>" + sample_text(300) +
            " <a href=\"http://shop.test/\">click</a> &amp; &nbsp;</p>\n";
  html += "</body></html>\n";
  for (auto _ : state) {
    FILE *fp = mem_stream_new();
    fwrite(html.data(), 1, html.size(), fp);
    rewind(fp);
    ConvConverter *conv = conv_converter_new("UTF-8", nullptr);
    HtmlParser *parser = html_parser_new(fp, conv);
    while (const char *chunk = html_parser_next(parser))
      benchmark::DoNotOptimize(chunk);
    html_parser_free(parser);
    conv_converter_free(conv);
    fclose(fp);
  }
  state.SetBytesProcessed(state.iterations() * html.size());
}
BENCHMARK(BM_HtmlToText100KB);

// A line of ASCII (0), or one with Latin-1 letters that need iconv (1).
const char *sample_line(int64_t which) {
  return which == 0 ? "An ordinary line of a mail body, ending in CR LF.\r\n"
                    : "Caf\xe9 cr\xe8me br\xfbl\xe9"
                      "e, for the caf\xe9 at n\xb0 5.\r\n";
}

// One line to UTF-8: ASCII, and with Latin-1 letters that need iconv.
void BM_ConvertLine(benchmark::State &state) {
  const char *line = sample_line(state.range(0));
  for (auto _ : state) {
    char *out = conv_string_convert(line, "ISO-8859-1", nullptr);
    benchmark::DoNotOptimize(out);
    g_free(out);
  }
}
BENCHMARK(BM_ConvertLine)->Arg(0)->Arg(1);

// The same lines through the converter a text part makes once.
void BM_ConverterLine(benchmark::State &state) {
  const char *line = sample_line(state.range(0));
  ConvConverterPtr conv(conv_converter_new("ISO-8859-1", nullptr));
  for (auto _ : state) {
    if (conv_converter_keeps(conv.get(), line)) {
      benchmark::DoNotOptimize(line);
      continue;
    }
    char *out = conv_converter_run(conv.get(), line);
    benchmark::DoNotOptimize(out);
    g_free(out);
  }
}
BENCHMARK(BM_ConverterLine)->Arg(0)->Arg(1);

// The text of one quoted-printable Latin-1 part of 100 KB, a line in four
// with accented letters: transfer decoding, then conversion line by line.
void BM_TextPartLatin1Qp100KB(benchmark::State &state) {
  train_once();  // also prepares the temporary directory
  std::string msg =
      "From: a@example.org\nSubject: qp\n"
      "Content-Type: text/plain; charset=iso-8859-1\n"
      "Content-Transfer-Encoding: quoted-printable\n\n";
  for (int i = 0; msg.size() < 100 * 1024; i++)
    msg += i % 4 == 3 ? "Caf=E9 cr=E8me br=FBl=E9e, pour le caf=E9 du coin=\n"
                        " de la rue.\n"
                      : sample_text(60) + "\n";
  std::string path = temp_dir() + "/qp.eml";
  g_file_set_contents(path.c_str(), msg.data(), msg.size(), nullptr);
  MsgInfoPtr msginfo(procheader_parse_file(path.c_str(), 0, 0, true));
  msginfo->file_path = g_strdup(path.c_str());
  MimeInfoPtr root(procmime_scan_message(msginfo.get()));
  for (auto _ : state) {
    FilePtr fp(procmsg_open_message(msginfo.get()));
    FilePtr text(procmime_get_text_content(root.get(), fp.get(), nullptr));
    benchmark::DoNotOptimize(text.get());
  }
  state.SetBytesProcessed(state.iterations() * msg.size());
}
BENCHMARK(BM_TextPartLatin1Qp100KB);

void BM_NgramPass100KB(benchmark::State &state) {
  char *words = wordsep_split(sample_text(100 * 1024).c_str(), false, false);
  XMessageDataPtr m(xfilter_message_data_new(words, "text/plain"));
  size_t size = strlen(words);
  g_free(words);
  XFilterPtr filter(xfilter_ngram_filter_new());
  for (auto _ : state) {
    XFilterResultPtr result(xfilter_result_new());
    benchmark::DoNotOptimize(xfilter_exec(filter.get(), m.get(), result.get()));
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_NgramPass100KB);

void BM_TokenTable100KB(benchmark::State &state) {
  char *words = wordsep_split(sample_text(100 * 1024).c_str(), false, false);
  XMessageDataPtr m(xfilter_message_data_new(words, "text/plain"));
  size_t size = strlen(words);
  g_free(words);
  for (auto _ : state) {
    XFilterBayesTokens tokens = xfilter_bayes_collect_tokens(m.get());
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_TokenTable100KB);

// The tables of a learning batch: 100 messages of 8 KB each gathered, then
// dropped together, with entries from operator new (0) or, as a batch takes
// them, from the pool (1).
void BM_TokenTableBatch(benchmark::State &state) {
  std::vector<XMessageDataPtr> messages;
  size_t size = 0;
  for (int i = 0; i < 100; i++) {
    std::string text = sample_text(8 * 1024);
    text += ' ';
    text += std::to_string(i);  // each message a token of its own
    char *words = wordsep_split(text.c_str(), false, false);
    size += strlen(words);
    messages.emplace_back(xfilter_message_data_new(words, "text/plain"));
    g_free(words);
  }
  xfilter_bayes_token_pool_use(state.range(0) == 1);
  for (auto _ : state) {
    std::vector<XFilterBayesTokens> tables;
    for (const XMessageDataPtr &m : messages)
      tables.push_back(xfilter_bayes_collect_tokens(m.get()));
    benchmark::DoNotOptimize(tables);
  }
  xfilter_bayes_token_pool_use(false);
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_TokenTableBatch)->Arg(0)->Arg(1);

// A lookup in the trained junk store, of a learned token or an absent one.
void BM_StoreLookup(benchmark::State &state) {
  train_once();
  XFilterKVS *junk = bayes_state().junk_kvs;
  const char *key = state.range(0) == 0 ? "offer" : "never-learned";
  for (auto _ : state)
    benchmark::DoNotOptimize(xfilter_kvs_fetch_int(junk, key));
}
BENCHMARK(BM_StoreLookup)->Arg(0)->Arg(1);

// The classifier's read of one token from both trained stores: two lookups
// (0) or one lookup of the pair (1), which hashes the key once.
void BM_StorePairLookup(benchmark::State &state) {
  train_once();
  XFilterKVS *junk = bayes_state().junk_kvs;
  XFilterKVS *clean = bayes_state().clean_kvs;
  const char *const keys[] = {"offer", "meeting", "never-learned", "budget"};
  size_t i = 0;
  for (auto _ : state) {
    const char *key = keys[i++ % 4];
    int counts[2];
    if (state.range(0) == 0) {
      counts[0] = xfilter_kvs_fetch_int(junk, key);
      counts[1] = xfilter_kvs_fetch_int(clean, key);
    } else {
      xfilter_kvs_fetch_int_pair(junk, clean, key, counts);
    }
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_StorePairLookup)->Arg(0)->Arg(1);

// Lookups in the probability memo over a vocabulary of range(0) distinct
// tokens: all of them kept when it is within the memo's capacity, the
// rest worked out (here at no cost) each time beyond it.
void BM_ProbabilityMemo(benchmark::State &state) {
  std::vector<std::string> tokens;
  for (int i = 0; i < state.range(0); i++)
    tokens.push_back((i % 3 == 0 ? "Subject*word" : "w") + std::to_string(i));
  XFilterBayesLearnStatus status{1, 1, 1, 1};
  BayesProbabilityMemo memo;
  memo.check(status);
  memo.check(status);
  size_t i = 0;
  for (auto _ : state) {
    const std::string &token = tokens[i];
    i = (i + 7919) % tokens.size();  // no two neighbours in a row
    benchmark::DoNotOptimize(memo.get(token, [] { return 0.5; }));
  }
}
BENCHMARK(BM_ProbabilityMemo)->Arg(2000)->Arg(8192)->Arg(50000);

}  // namespace

BENCHMARK_MAIN();
