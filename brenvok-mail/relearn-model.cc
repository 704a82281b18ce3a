// relearn-model: rebuilds the logistic model from mail. Every message of
// the sources that the ledger says was learned is learned again, as the
// class it was learned as and in the order of the sources, into a new
// model that replaces the old one in one rename (on a Redis server, in one
// step that sets its key); messages the ledger does
// not know are skipped. The counts are not touched: this is for a store
// whose counters learned messages the model never saw (brenvok -j/-c, or
// a model that was lost).
#include <sysexits.h>

#include <cstdio>
#include <string>
#include <vector>

#include "brenvok-mail/commands.h"
#include "brenvok-mail/learn.h"
#include "brenvok-mail/message-loop.h"
#include "brenvok-mail/message-tokens.h"
#include "brenvok-mail/output.h"
#include "filter/logistic-model.h"
#include "kvs/kvs-redis.h"
#include "kvs/kvs.h"
#include "store/ledger.h"
#include "store/store.h"

namespace {

// The new model, in memory.
class MemoryTable : public LogisticTable {
 public:
  MemoryTable()
      : cells_(static_cast<size_t>(1) << kLogisticTableBits, {0, 0}) {}
  LogisticCell at(uint32_t b) const override { return cells_[b]; }
  void set(uint32_t b, LogisticCell c) override { cells_[b] = c; }
  std::string_view bytes() const {
    return {reinterpret_cast<const char *>(cells_.data()),
            cells_.size() * sizeof(LogisticCell)};
  }

 private:
  std::vector<LogisticCell> cells_;
};

}  // namespace

int run_relearn_model(Invocation &inv) {
  std::vector<std::string> operands;
  SourceFormat source_format;
  if (int status = parse_sources(inv, {}, &operands, &source_format))
    return status;
  if (int opened = inv.open_store()) return opened;
  Store &store = inv.store();
  MemoryTable table;
  long junk = 0, clean = 0, unknown = 0;
  SourceWalk walk(operands, source_format, inv.global().quiet);
  LoopTally tally =
      run_message_loop(walk, !inv.global().quiet, [&](SourceMessage &msg) {
        std::string why;
        XMessageDataPtr tokens =
            msg.bytes.empty() ? nullptr : message_tokens(msg.bytes, &why);
        if (tokens == nullptr) {
          fprintf(stderr, "brenvok-mail: %s: %s\n", msg.label.c_str(),
                  msg.bytes.empty() ? "empty message" : why.c_str());
          return EX_DATAERR;
        }
        LedgerEntry entry;
        if (!store.ledger().find(ledger_digest(tokens.get()), &entry)) {
          unknown++;
          return 0;
        }
        logistic_update(&table, logistic_buckets(tokens.get(), msg.bytes),
                        entry.junk, false);
        (entry.junk ? junk : clean)++;
        return 0;
      });
  std::string error;
  std::string header = logistic_header(static_cast<uint64_t>(junk),
                                       static_cast<uint64_t>(clean));
  bool written = false;
  if (!tally.interrupted && store_engine_shared()) {
    // On a server, the key is replaced by one step.
    std::string bytes = header;
    bytes.append(table.bytes());
    written = xfilter_kvs_redis_model_replace(bytes) == 0;
    if (!written) error = xfilter_kvs_engine_last_error();
  } else if (!tally.interrupted) {
    written =
        logistic_write_file(store.files().model, header, table.bytes(), &error);
  }
  StoreFailure closing = store.close();
  if (!written && !tally.interrupted)
    fprintf(stderr, "brenvok-mail: %s\n", error.c_str());
  if (!inv.global().quiet)
    printf(
        "relearned the model from %ld messages (%ld junk, %ld clean), %ld "
        "skipped (not in the ledger), %ld failed%s\n",
        written ? junk + clean : 0, written ? junk : 0, written ? clean : 0,
        unknown, tally.failed,
        tally.interrupted ? ", interrupted: the model is as it was" : "");
  if (int flushed = finish_stdout()) return flushed;
  if (!closing.ok()) return inv.fail(closing);
  if (!written && !tally.interrupted) return EX_IOERR;
  return loop_exit_status(tally, 0);
}
