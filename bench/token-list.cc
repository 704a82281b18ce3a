// Prints the token text of every message named on the command line, as the
// chains make it: for each file, the learning chain's and the classifying
// chain's (without its scorer) from the file's bytes in memory, as
// brenvok-mail reads a message, and the learning chain's from the file
// itself, as brenvok reads one. bench/compare-tokens.sh builds it against
// two source trees and compares what each prints.
//   token-list FILE...
#include <cstdio>
#include <string>

#include "filter/chains.h"
#include "filter/content-filter.h"
#include "filter/filter-manager.h"
#include "filter/list-filters.h"
#include "filter/message-data.h"
#include "filter/ngram-filter.h"
#include "filter/wordsep-filter.h"

namespace {

const XFilterConstructor kClassifyWithoutScorer[] = {
    xfilter_content_filter_new,   xfilter_blacklist_filter_new,
    xfilter_whitelist_filter_new, xfilter_wordsep_filter_new,
    xfilter_ngram_filter_new,     nullptr,
};

void print_tokens(const char *how, const XFilterConstructor *chain,
                  XMessageData *msgdata) {
  XFilterManager *mgr = xfilter_manager_new();
  xfilter_manager_add_filters(mgr, chain);
  XFilterResult *result = xfilter_manager_run(mgr, msgdata);
  XMessageData *out = xfilter_result_get_message_data(result);
  printf("-- %s: status %d\n", how, xfilter_result_get_status(result));
  if (out != nullptr && out != msgdata) {
    static const char *const kNames[] = {"From", "To", "Cc", "Subject"};
    for (int i = 0; i < 4; i++) {
      const char *value = xfilter_message_data_get_attribute(out, i);
      printf("%s: %s\n", kNames[i], value != nullptr ? value : "(none)");
    }
    const char *content = xfilter_message_data_get_content(out);
    printf("content: %s\n", content != nullptr ? content : "(none)");
  }
  xfilter_result_free(result);
  xfilter_manager_free(mgr);
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    printf("== %s\n", argv[i]);
    gchar *bytes = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(argv[i], &bytes, &size, nullptr)) {
      printf("(unreadable)\n");
      continue;
    }
    XMessageData *in =
        xfilter_message_data_new_from_bytes(bytes, size, "message/rfc822");
    print_tokens("learning, in memory", xfilter_chain_table(ChainKind::kTokens),
                 in);
    xfilter_message_data_free(in);
    in = xfilter_message_data_new_from_bytes(bytes, size, "message/rfc822");
    print_tokens("classifying, in memory", kClassifyWithoutScorer, in);
    xfilter_message_data_free(in);
    g_free(bytes);
    in = xfilter_message_data_read_file(argv[i], "message/rfc822");
    print_tokens("learning, from the file",
                 xfilter_chain_table(ChainKind::kTokens), in);
    xfilter_message_data_free(in);
  }
  return ferror(stdout) ? 1 : 0;
}
