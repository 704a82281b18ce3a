/*
 * Runs training as repeated passes over one fixed order of the messages. A pass scores a message,
 * skips it when the score lies far enough on its own side, and otherwise has the ledger learn it,
 * so later messages are scored against what earlier ones taught. A message that cannot be scored
 * or learned is noted in the pass and tried again in the next. A signal, a callback or a failed
 * sync ends the run early through the stop flag.
 */
#include "store/training.h"

#include "filter/bayes-test-filter.h"
#include "filter/filter.h"
#include "store/ledger.h"
#include "util/termination.h"

// The classifier's cut-offs: junk above, clean below.
namespace {

constexpr double kJunkCutoff = 0.9;
constexpr double kCleanCutoff = 0.1;

}  // namespace

int train_classify_designed(XMessageData *tokens, double *prob) {
  XFilterResultPtr result(xfilter_result_new());
  int status = xfilter_bayes_func(nullptr, tokens, result.get());
  *prob = xfilter_result_get_probability(result.get());
  return status;
}

std::vector<size_t> train_interleave(
    const std::vector<TrainMessage> &messages) {
  std::vector<size_t> junk, clean;
  for (size_t i = 0; i < messages.size(); i++)
    (messages[i].junk ? junk : clean).push_back(i);
  // Whichever class is further behind its share goes next.
  std::vector<size_t> order;
  size_t j = 0, c = 0;
  while (j < junk.size() || c < clean.size()) {
    bool take_junk;
    // Compares (j + 1) / junk.size() with (c + 1) / clean.size() by cross-multiplying, which
    // avoids rounding; a tie goes to junk. With 2 junk and 6 clean, 1 * 6 <= 3 * 2 first holds
    // after two clean ones. The tests for a used-up class keep the indexes in range.
    if (j == junk.size())
      take_junk = false;
    else if (c == clean.size())
      take_junk = true;
    else
      take_junk = (j + 1) * clean.size() <= (c + 1) * junk.size();
    order.push_back(take_junk ? junk[j++] : clean[c++]);
  }
  return order;
}

bool train_is_safe(double prob, bool junk, double margin) {
  // Both comparisons are strict, so a score on the limit is learned. From a margin of 0.1 on, no
  // probability between 0 and 1 is safe.
  return junk ? prob > kJunkCutoff + margin : prob < kCleanCutoff - margin;
}

std::vector<TrainPass> train_on_errors(
    std::vector<TrainMessage> &messages, const TrainOptions &options,
    Ledger *ledger, const std::string &today, const std::function<bool()> &sync,
    const std::function<void(const TrainPass &)> &on_pass) {
  std::vector<TrainPass> passes;
  std::vector<size_t> order = train_interleave(messages);
  // Counts across passes: 60 learned in one pass and 40 in the next reach a sync_every of 100.
  int since_sync = 0;
  bool stop = false;
  for (int n = 1; n <= options.max_passes && !stop; n++) {
    TrainPass pass;
    pass.number = n;
    for (size_t i : order) {
      if (termination_signal() != 0) {
        stop = true;
        break;
      }
      if (options.between && !options.between()) {
        stop = true;
        break;
      }
      TrainMessage &m = messages[i];
      // Neutral start: 0.5 is unsafe for either class unless the margin is negative.
      double prob = 0.5;
      int status = options.classify
                       ? options.classify(m, &prob)
                       : train_classify_designed(m.tokens.get(), &prob);
      if (status == XF_ERROR || status == XF_TYPE_ERROR) {
        pass.failed++;
        pass.failed_messages.push_back(i);
        continue;
      }
      if (train_is_safe(prob, m.junk, options.margin)) continue;
      LedgerRequest request;
      request.kind = LedgerRequest::kLearn;
      request.junk = m.junk;
      request.repeat = true;
      request.today = today;
      std::vector<XFilterBayesChange> changes;
      LedgerStepHook hook;
      if (options.step) hook = options.step(m);
      if (ledger_learn(ledger, m.tokens.get(), request, &changes,
                       options.step ? &hook : nullptr)
              .action == LedgerAction::kFailed) {
        pass.failed++;
        pass.failed_messages.push_back(i);
        continue;
      }
      (m.junk ? pass.junk_learned : pass.clean_learned)++;
      if (options.learned && !options.learned(m, changes)) {
        stop = true;
        break;
      }
      if (++since_sync >= options.sync_every) {
        since_sync = 0;
        if (!sync()) {
          stop = true;
          break;
        }
      }
    }
    // Skipped after a stop, but the partial pass is still recorded and reported.
    if (!stop && !sync()) stop = true;
    passes.push_back(pass);
    if (on_pass) on_pass(pass);
    // Nothing learned means nothing would score differently next time, even if some messages
    // failed.
    if (pass.junk_learned + pass.clean_learned == 0) break;
  }
  return passes;
}
