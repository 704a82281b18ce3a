// explain: the verdict of every message and the tokens that decided it.
#include <sysexits.h>

#include <cstdio>
#include <string>

#include "brenvok-mail/commands.h"
#include "brenvok-mail/message-loop.h"
#include "brenvok-mail/output.h"
#include "brenvok-mail/scoring.h"
#include "brenvok-mail/verdict.h"
#include "filter/bayes-test-filter.h"
#include "filter/fisher-test-filter.h"
#include "filter/logistic-model.h"
#include "store/dump.h"
#include "store/store.h"

namespace {

// The classifier combines this many tokens.
constexpr size_t kCombined = 15;

// How the token's probability was found: from its own counts, from those
// of a simpler form (header or URL prefix dropped, fewer exclamation marks,
// small letters), or from none (unseen: 0.4).
std::string form_note(const XFilterBayesTokenScore &score) {
  if (score.form.empty()) return "unseen";
  if (score.form == score.token) return "";
  return "as " + dump_escape(score.form);
}

// Goes by position alone: the first kCombined entries count as the combined ones, so scores must
// arrive with those in front. With 20 scores, 15 lines are printed, or all 20 when all is set.
void print_scores(const std::vector<XFilterBayesTokenScore> &scores, bool all) {
  if (scores.empty()) return;
  printf("  %-8s %7s %7s  %-30s %s\n", "prob", "junk", "clean", "token",
         "form");
  for (size_t i = 0; i < scores.size() && (all || i < kCombined); i++) {
    const XFilterBayesTokenScore &s = scores[i];
    // Comes just before the 16th line, so a list of 15 or fewer never shows the heading.
    if (all && i == kCombined) printf("  (not combined:)\n");
    printf("  %-8s %7d %7d  %-30s %s\n", format_prob(s.prob).c_str(),
           s.junk_count, s.clean_count, dump_escape(s.token).c_str(),
           form_note(s).c_str());
  }
}

std::string form_note(const FisherToken &t) {
  // Tested first, because the counts of a token that was not found say nothing about a simpler
  // form.
  if (!t.found) return "unseen";
  if (!t.counts.degenerated) return "";
  return "as " + dump_escape(t.counts.form);
}

// Fisher's method combines every token at least min_dev from 0.5; the
// others are listed with --all.
void print_fisher(const FisherScore &score, const FisherParams &params,
                  bool all) {
  if (!score.learned) return;
  // With 120 tokens of which 45 were combined, 75 are skipped. Both numbers are unsigned, so
  // combined must never exceed the number of tokens.
  size_t skipped = score.tokens.size() - score.combined;
  char min_dev[G_ASCII_DTOSTR_BUF_SIZE];
  // g_ascii_formatd writes a decimal point in every locale, which printf with %g would not.
  g_ascii_formatd(min_dev, sizeof(min_dev), "%g", params.min_dev);
  printf(
      "  %zu of %zu tokens combined (at least %s from 0.5), "
      "H = %s, S = %s\n",
      score.combined, score.tokens.size(), min_dev,
      format_prob_full(score.junk_tail).c_str(),
      format_prob_full(score.clean_tail).c_str());
  if (score.tokens.empty()) return;
  printf("  %-8s %7s %7s  %-4s  %-30s %s\n", "f", "junk", "clean", "used",
         "token", "form");
  for (const FisherToken &t : score.tokens) {
    // Here each token's own passed flag decides, not its place in the list as in print_scores, so
    // the order of tokens does not matter.
    if (!all && !t.passed) continue;
    printf("  %-8s %7d %7d  %-4s  %-30s %s\n", format_prob(t.f).c_str(),
           t.counts.junk, t.counts.clean, t.passed ? "yes" : "no",
           dump_escape(t.token).c_str(), form_note(t).c_str());
  }
  if (!all && skipped > 0)
    printf("  (%zu nearer to 0.5, not combined: --all lists them)\n", skipped);
}

// The features of the logistic model with the largest weights (their
// buckets' weights: features that share a bucket share its weight).
void print_logistic(const LogisticScore &score, bool all) {
  size_t grams = 0;
  // Only the 4-grams are counted; the tokens are the rest. Of 300 features with 220 grams, 80 are
  // shown as tokens.
  for (const LogisticFeature &f : score.features) grams += f.gram ? 1 : 0;
  printf("  z = %s over %zu features (%zu tokens, %zu 4-grams)\n",
         format_prob_full(score.z).c_str(), score.features.size(),
         score.features.size() - grams, grams);
  if (score.features.empty()) return;
  printf("  %-10s %-6s %s\n", "weight", "kind", "feature");
  // weights runs parallel to features, so it needs an entry for each index printed. Stopping after
  // 15 shows the largest weights only if score is already sorted that way, which the closing line
  // about smaller weights relies on too.
  for (size_t i = 0; i < score.features.size() && (all || i < kCombined); i++) {
    char w[G_ASCII_DTOSTR_BUF_SIZE];
    g_ascii_formatd(w, sizeof(w), "%.6f", score.weights[i]);
    const LogisticFeature &f = score.features[i];
    printf("  %-10s %-6s %s\n", w, f.gram ? "4-gram" : "token",
           dump_escape(f.text).c_str());
  }
  if (!all && score.features.size() > kCombined)
    printf("  (%zu more with smaller weights: --all lists them)\n",
           score.features.size() - kCombined);
}

}  // namespace

// Runs the chain on each message for its verdict, then scores the same tokens again with the
// chosen method to get the details for printing. The store is opened before the chain is asked
// whether it is ready, and closed after the last message.
int run_explain(Invocation &inv) {
  gboolean all = FALSE;
  ScoredSources options;
  if (int status = parse_scored_sources(
          inv,
          {{"all", 'a', 0, G_OPTION_ARG_NONE, &all,
            "List every token, not only those combined", nullptr}},
          "Read sources as FORMAT: auto, file, mbox, maildir, mh or dir", false,
          &options))
    return status;
  const Scoring &scoring = options.scoring;

  if (int opened = inv.open_store_to_classify()) return opened;
  Store &store = inv.store();
  ScoringChain chain(scoring);
  if (std::string why; !chain.ready(&why)) {
    fprintf(stderr, "brenvok-mail: %s\n", why.c_str());
    return EX_DATAERR;
  }
  XFilterBayesLearnStatus counters = store.status();
  // One missing side is enough for the warning, and the run goes on regardless. When both counts
  // are 0 only junk is named.
  if (counters.junk_learned_num <= 0 || counters.nojunk_learned_num <= 0)
    fprintf(stderr,
            "brenvok-mail: no %s message learned yet: every message is "
            "uncertain (0.5)\n",
            counters.junk_learned_num <= 0 ? "junk" : "clean");

  // With neither flag set, the token scores of xfilter_bayes_explain are what gets printed.
  bool fisher = scoring.method == ScoringMethod::kFisher;
  bool logistic = scoring.method == ScoringMethod::kLogistic;
  SourceWalk walk(options.operands, options.source_format, inv.global().quiet);
  Verdict last = Verdict::kError;
  bool first = true;
  bool reader_gone = false;  // nothing can be written any more
  LoopTally tally = run_message_loop(
      walk, false,
      [&](SourceMessage &msg) {
        std::vector<XFilterBayesTokenScore> scores;
        FisherScore fisher_score;
        LogisticScore logistic_score;
        // The verdict is the chain's; the scores come from running its last
        // filter's scoring again on the same tokens.
        XFilterResultPtr result = run_chain_on(chain, msg.bytes);
        Verdict verdict =
            verdict_of_status(xfilter_result_get_status(result.get()));
        double prob = xfilter_result_get_probability(result.get());
        double again = prob;
        // Taken from the chain's result, so the details rest on the very tokens the verdict was
        // made from. result lives to the end of the callback, past their last use.
        XMessageData *tokens = xfilter_result_get_message_data(result.get());
        if (verdict != Verdict::kError && logistic)
          logistic_score_message(tokens, msg.bytes, scoring.logistic, true,
                                 &logistic_score);
        else if (verdict != Verdict::kError && fisher)
          fisher_score_message(tokens, scoring.fisher, true, &fisher_score);
        else if (verdict != Verdict::kError)
          xfilter_bayes_explain(tokens, &scores, &again);
        // The blank line goes between messages, not after each. first is cleared before the error
        // return below, so a failed message is set apart as well.
        if (!first) printf("\n");
        first = false;
        last = verdict;
        // No scoring ran for this message, so there is nothing to list; the nonzero return hands
        // the failure to the loop.
        if (verdict == Verdict::kError) {
          printf("%s: error\n", msg.label.c_str());
          return EX_DATAERR;
        }
        printf("%s: %s %s\n", msg.label.c_str(), verdict_name(verdict),
               format_prob(prob).c_str());
        if (logistic)
          print_logistic(logistic_score, all);
        else if (fisher)
          print_fisher(fisher_score, scoring.fisher, all);
        else
          print_scores(scores, all);
        // stdout is buffered, so a reader that left shows only once a flush has failed, perhaps
        // some messages later. ferror comes first, so the second check runs only after a write
        // error.
        reader_gone = ferror(stdout) && stdout_reader_gone();
        return 0;
      },
      &reader_gone);
  (void)store.close();
  // A failure to write the output outranks the verdict, since the caller may have received only
  // part of the text.
  if (int written = finish_stdout()) return written;
  // The verdict becomes the exit status only when exactly one message was handled and none failed.
  // Three messages give 0 here whatever their verdicts, because one status cannot speak for all of
  // them.
  int success =
      tally.handled == 1 && tally.failed == 0 ? verdict_exit_status(last) : 0;
  return loop_exit_status(tally, success);
}
