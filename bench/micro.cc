// Microbenchmarks of the hot paths: word separation, classification of a
// message against trained databases, and MIME scanning with text
// extraction of a large multipart message.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <string>

#include "filter/bayes-db.h"
#include "filter/bayes-learn-filter.h"
#include "filter/bayes-test-filter.h"
#include "filter/content-filter.h"
#include "filter/wordsep-filter.h"
#include "kvs/data-dir.h"
#include "kvs/kvs-qdbm.h"

namespace {

const char *const kWords[] = {
    "offer", "meeting", "free", "Project", "report", "click", "http://shop.test/a?b=1",
    "日本語のテキストです", "$100", "3.14", "e-mail", "don't", "カタカナ", "Money!!!",
    "tomorrow", "budget", "approved", "unsubscribe", "www.example.org", "naïve"};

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
        msg += "--BB\nContent-Type: text/plain; charset=utf-8\n\n" + body + "\n";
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
        msg += "--BB\nContent-Type: text/plain; charset=utf-8\n"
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
    XMessageDataPtr in(xfilter_message_data_read_file(path.c_str(),
                                                      "message/rfc822"));
    XFilterResultPtr result(xfilter_result_new());
    benchmark::DoNotOptimize(xfilter_exec(filter.get(), in.get(), result.get()));
  }
  state.SetBytesProcessed(state.iterations() * msg.size());
}
BENCHMARK(BM_ScanAndExtract1MBMultipart);

}  // namespace

BENCHMARK_MAIN();
