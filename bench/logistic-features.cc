// Writes, for each message named on standard input, the features the
// logistic model makes of it and others it could make, for the offline
// simulator bench/logistic-sim.cc. Each input line is "S<TAB>path" (junk)
// or "H<TAB>path" (clean), in stream order.
//
// The output (standard output, binary, little-endian) is one record a
// message, records following each other with no header (so that the output
// of several runs over parts of a list can be joined):
//   u8   1 junk, 0 clean
//   u8   1 if the learning chain's tokens differ from the classifying's
//   u64  digest of the learning chain's token text (its attributes and
//        content), as the ledger compares messages
//   u32  raw size in bytes
//   then groups, each a u32 count and that many u32 values, the top 32 bits
//   of a feature's 64-bit hash (the bucket of a table of up to 2^32 cells
//   is the top bits):
//   T  the distinct tokens of the classifying chain, logistic_token_hash()
//   L  the same of the learning chain, when they differ (else empty)
//   G  the 4-gram at every byte offset of the raw message, in order,
//      logistic_gram_hash() (the first k of them are a head of k + 3 bytes)
//   D  the 4-gram at every byte offset of the decoded text (the content
//      filter's output: the body parts decoded to UTF-8), kind byte 'D'
//   P  each content token with the next one, distinct, kind byte 'P'
//   F  each distinct token among the first 40 content tokens, kind 'F'
//
// The hash of the new kinds is the model's: FNV-1a of the kind byte then
// the bytes, then MurmurHash3's fmix64 (checked against the model's own
// functions for 'T' and 'G' on every message).
//   logistic-features < LIST > FEATURES
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "filter/bayes-tokens.h"
#include "filter/chains.h"
#include "filter/content-filter.h"
#include "filter/filter-manager.h"
#include "filter/list-filters.h"
#include "filter/logistic-model.h"
#include "filter/message-data.h"
#include "filter/ngram-filter.h"
#include "filter/wordsep-filter.h"

namespace {

const XFilterConstructor kClassifyWithoutScorer[] = {
    xfilter_content_filter_new,   xfilter_blacklist_filter_new,
    xfilter_whitelist_filter_new, xfilter_wordsep_filter_new,
    xfilter_ngram_filter_new,     nullptr,
};
const XFilterConstructor kDecodeOnly[] = {xfilter_content_filter_new, nullptr};

uint64_t hash_of(char kind, std::string_view bytes) {
  return logistic_feature_hash(kind, bytes);
}

uint32_t top(uint64_t h) { return static_cast<uint32_t>(h >> 32); }

// The chain's output for bytes (NULL when it gives none); the caller frees
// the result.
XFilterResult *run(const XFilterConstructor *chain, const std::string &bytes) {
  XMessageData *in = xfilter_message_data_new_from_bytes(
      bytes.data(), bytes.size(), "message/rfc822");
  XFilterManager *mgr = xfilter_manager_new();
  xfilter_manager_add_filters(mgr, chain);
  XFilterResult *result = xfilter_manager_run(mgr, in);
  xfilter_manager_free(mgr);
  xfilter_message_data_free(in);
  return result;
}

std::vector<std::string> tokens_of(XMessageData *out) {
  std::vector<std::string> v;
  if (out == nullptr) return v;
  for (const auto &e : xfilter_bayes_collect_tokens(out)) v.push_back(e.first);
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> content_words(XMessageData *out) {
  std::vector<std::string> v;
  const char *c =
      out != nullptr ? xfilter_message_data_get_content(out) : nullptr;
  if (c == nullptr) return v;
  std::string_view s(c);
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') i++;
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) v.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return v;
}

std::string digest_of(XMessageData *out) {
  GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA256);
  for (int i : {XMD_FROM, XMD_TO, XMD_CC, XMD_SUBJECT}) {
    const char *t =
        out != nullptr ? xfilter_message_data_get_attribute(out, i) : nullptr;
    guchar present = t != nullptr;
    g_checksum_update(sum, &present, 1);
    if (t != nullptr)
      g_checksum_update(sum, reinterpret_cast<const guchar *>(t),
                        static_cast<gssize>(strlen(t) + 1));
  }
  const char *c =
      out != nullptr ? xfilter_message_data_get_content(out) : nullptr;
  guchar present = c != nullptr;
  g_checksum_update(sum, &present, 1);
  if (c != nullptr)
    g_checksum_update(sum, reinterpret_cast<const guchar *>(c),
                      static_cast<gssize>(strlen(c) + 1));
  guint8 d[32];
  gsize n = sizeof(d);
  g_checksum_get_digest(sum, d, &n);
  g_checksum_free(sum);
  return std::string(reinterpret_cast<char *>(d), 8);
}

void put(std::string *out, uint64_t v, int n) {
  for (int i = 0; i < n; i++) out->push_back(static_cast<char>(v >> (8 * i)));
}

void put_group(std::string *out, const std::vector<uint32_t> &v) {
  put(out, v.size(), 4);
  for (uint32_t x : v) put(out, x, 4);
}

std::vector<uint32_t> token_group(const std::vector<std::string> &tokens,
                                  long *mismatch) {
  std::vector<uint32_t> v;
  for (const std::string &t : tokens) {
    uint64_t h = hash_of('T', t);
    if (h != logistic_token_hash(t)) ++*mismatch;
    v.push_back(top(h));
  }
  return v;
}

std::vector<uint32_t> gram_group(char kind, std::string_view text,
                                 long *mismatch) {
  std::vector<uint32_t> v;
  for (size_t i = 0; i + 4 <= text.size(); i++) {
    uint64_t h = hash_of(kind, text.substr(i, 4));
    if (kind == 'G' && h != logistic_gram_hash(text.substr(i, 4))) ++*mismatch;
    v.push_back(top(h));
  }
  return v;
}

}  // namespace

int main() {
  std::string line;
  long mismatch = 0, differ = 0, count = 0;
  while (std::getline(std::cin, line)) {
    if (line.size() < 3 || line[1] != '\t') continue;
    bool junk = line[0] == 'S';
    std::string path = line.substr(2);
    gchar *bytes = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(path.c_str(), &bytes, &size, nullptr)) {
      fprintf(stderr, "logistic-features: cannot read %s\n", path.c_str());
      return 1;
    }
    std::string raw(bytes, size);
    g_free(bytes);

    XFilterResult *cls = run(kClassifyWithoutScorer, raw);
    XFilterResult *lrn = run(xfilter_chain_table(ChainKind::kTokens), raw);
    XFilterResult *dec = run(kDecodeOnly, raw);
    XMessageData *cls_out = xfilter_result_get_message_data(cls);
    XMessageData *lrn_out = xfilter_result_get_message_data(lrn);
    XMessageData *dec_out = xfilter_result_get_message_data(dec);

    std::vector<std::string> ct = tokens_of(cls_out), lt = tokens_of(lrn_out);
    bool differs = ct != lt;
    differ += differs;
    std::string rec;
    put(&rec, junk ? 1 : 0, 1);
    put(&rec, differs ? 1 : 0, 1);
    rec += digest_of(lrn_out);
    put(&rec, raw.size(), 4);
    put_group(&rec, token_group(ct, &mismatch));
    put_group(&rec,
              differs ? token_group(lt, &mismatch) : std::vector<uint32_t>{});
    put_group(&rec, gram_group('G', raw, &mismatch));
    const char *decoded = dec_out != nullptr
                              ? xfilter_message_data_get_content(dec_out)
                              : nullptr;
    put_group(&rec,
              gram_group('D', decoded != nullptr ? decoded : "", &mismatch));
    std::vector<std::string> words = content_words(cls_out);
    std::set<uint32_t> pairs, first;
    for (size_t i = 0; i + 1 < words.size(); i++)
      pairs.insert(top(hash_of('P', words[i] + " " + words[i + 1])));
    for (size_t i = 0; i < words.size() && i < 40; i++)
      first.insert(top(hash_of('F', words[i])));
    put_group(&rec, std::vector<uint32_t>(pairs.begin(), pairs.end()));
    put_group(&rec, std::vector<uint32_t>(first.begin(), first.end()));
    fwrite(rec.data(), 1, rec.size(), stdout);
    xfilter_result_free(cls);
    xfilter_result_free(lrn);
    xfilter_result_free(dec);
    count++;
  }
  fprintf(stderr,
          "logistic-features: %ld messages, %ld whose learning tokens differ, "
          "%ld hashes unlike the model's\n",
          count, differ, mismatch);
  return mismatch != 0 || ferror(stdout) ? 1 : 0;
}
