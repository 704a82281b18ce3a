// stats: the learn counters, the records, file size and buckets of each
// database,
// and how lookups read the databases.
#include <sys/stat.h>
#include <sysexits.h>

#include <cstdio>
#include <string>

#include "brenvok-mail/commands.h"
#include "brenvok-mail/output.h"
#include "filter/logistic-model.h"
#include "kvs/data-dir.h"
#include "kvs/kvs-qdbm.h"
#include "store/store.h"

namespace {

// Its records and size, and, for an engine with buckets, how full they
// are: a lookup visits about one record per bucket's share.
void print_store(const char *name, XFilterKVS *kvs) {
  XFilterKVSInfo info;
  xfilter_kvs_info(kvs, &info);
  if (store_engine_shared()) {
    printf("%s: %ld records\n", name, info.records);
    return;
  }
  struct stat st = {};
  long long size = stat(xfilter_kvs_get_file(kvs), &st) == 0 ? st.st_size : -1;
  printf("%s: %ld records, %lld bytes", name, info.records, size);
  if (info.buckets > 0)
    printf(
        ", %ld buckets, %.2f records per bucket", info.buckets,
        static_cast<double>(info.records) / static_cast<double>(info.buckets));
  printf("\n");
}

// What the logistic model has learned, against the counters: messages
// learned by brenvok -j/-c, say, are in the counts only.
void print_model(const XFilterBayesLearnStatus &counters) {
  std::string why;
  const LogisticModel *model = logistic_model_reading(&why);
  if (model == nullptr) {
    printf("%s: cannot be read: %s\n", kModelFileName, why.c_str());
    return;
  }
  unsigned long long junk = model->junk_learned(),
                     clean = model->clean_learned();
  printf("%s: learned %llu junk, %llu clean", kModelFileName, junk, clean);
  long long missing = static_cast<long long>(counters.junk_learned_num) +
                      counters.nojunk_learned_num -
                      static_cast<long long>(junk + clean);
  if (missing != 0)
    printf(" (the counters: %d junk, %d clean; relearn-model rebuilds it)",
           counters.junk_learned_num, counters.nojunk_learned_num);
  printf("\n");
}

}  // namespace

int run_stats(Invocation &inv) {
  std::vector<std::string> operands;
  int status = inv.parse(nullptr, &operands);
  if (status != 0) return status;
  if (!operands.empty())
    return inv.usage_error("takes no operands: '" + operands[0] + "'");

  if (int opened = inv.open_store()) return opened;
  Store &store = inv.store();
  XFilterBayesLearnStatus counters = store.status();
  printf("junk_learn_count: %d\n", counters.junk_learned_num);
  printf("clean_learn_count: %d\n", counters.nojunk_learned_num);
  printf("junk_words_sum: %d\n", counters.junk_words);
  printf("clean_words_sum: %d\n", counters.nojunk_words);
  print_model(counters);
  printf("store: %s\n", store_engine_where(inv.global().data_dir).c_str());
  print_store(kJunkDbName, xfilter_bayes_db_junk_store());
  print_store(kCleanDbName, xfilter_bayes_db_clean_store());
  if (store_engine_shared())
    printf("lookups: one request to the server per message\n");
  else if (xfilter_kvs_qdbm_map_reader_in_use())
    printf("lookups: QDBM %s, files read directly\n",
           xfilter_kvs_qdbm_version());
  else
    printf("lookups: QDBM %s, through QDBM (slower: version not checked)\n",
           xfilter_kvs_qdbm_version());
  (void)store.close();
  return finish_stdout();
}
