// classify: a verdict line per message of every source.
#include <sysexits.h>

#include <cstdio>
#include <string>

#include "brenvok-mail/commands.h"
#include "brenvok-mail/message-loop.h"
#include "brenvok-mail/scoring.h"
#include "brenvok-mail/verdict.h"
#include "store/store.h"
#include "util/text-escape.h"

namespace {

enum class Output { kText, kTsv, kJson };

Output output_of(const std::string &name) {
  if (name == "tsv") return Output::kTsv;
  if (name == "json") return Output::kJson;
  return Output::kText;
}

void print_verdict(Output output, const std::string &label, Verdict verdict,
                   double prob) {
  bool known = verdict != Verdict::kError;
  // Programs that read tsv or json rank messages by the probability: six
  // decimals would tie too many of them.
  std::string p = !known                    ? ""
                  : output == Output::kText ? format_prob(prob)
                                            : format_prob_full(prob);
  switch (output) {
    case Output::kText:
      if (known)
        printf("%s: %s %s\n", label.c_str(), verdict_name(verdict), p.c_str());
      else
        printf("%s: error\n", label.c_str());
      break;
    case Output::kTsv:
      printf("%s\t%s\t%s\n", tsv_field(label).c_str(), verdict_name(verdict),
             p.c_str());
      break;
    case Output::kJson:
      printf("{\"source\":%s,\"verdict\":\"%s\"", json_string(label).c_str(),
             verdict_name(verdict));
      if (known) printf(",\"prob\":%s", p.c_str());
      printf("}\n");
      break;
  }
}

}  // namespace

int run_classify(Invocation &inv) {
  ScoredSources options;
  if (int status = parse_scored_sources(
          inv, {},
          "Read sources as FORMAT (auto, file, mbox, maildir, mh, dir), or "
          "print verdicts as FORMAT (text, tsv, json); may be given twice",
          true, &options))
    return status;
  Output output = output_of(options.output_name);
  ScoringChain chain(options.scoring);

  if (int opened = inv.open_store_to_classify()) return opened;
  Store &store = inv.store();

  SourceWalk walk(options.operands, options.source_format);
  long counts[4] = {};
  Verdict last = Verdict::kError;
  LoopTally tally =
      run_message_loop(walk, !inv.global().quiet, [&](SourceMessage &msg) {
        XFilterResultPtr result = run_chain_on(chain, msg.bytes);
        Verdict verdict =
            verdict_of_status(xfilter_result_get_status(result.get()));
        double prob = xfilter_result_get_probability(result.get());
        print_verdict(output, msg.label, verdict, prob);
        counts[static_cast<int>(verdict)]++;
        last = verdict;
        return verdict == Verdict::kError ? EX_DATAERR : 0;
      });
  (void)store.close();

  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "brenvok-mail: cannot write the verdicts\n");
    return EX_IOERR;
  }
  if (!inv.global().quiet && (tally.handled > 1 || tally.failed > 0))
    fprintf(stderr,
            "%ld messages: %ld junk, %ld clean, %ld uncertain, %ld failed\n",
            tally.handled, counts[0], counts[1], counts[2], tally.failed);
  // One message answers like brenvok: 0 junk, 1 clean, 2 uncertain.
  int success =
      tally.handled == 1 && tally.failed == 0 ? verdict_exit_status(last) : 0;
  return loop_exit_status(tally, success);
}
