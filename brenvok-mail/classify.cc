// classify: a verdict line per message of every source.
#include <sysexits.h>

#include <cstdio>
#include <string>

#include "brenvok-mail/commands.h"
#include "brenvok-mail/message-loop.h"
#include "brenvok-mail/output.h"
#include "brenvok-mail/scoring.h"
#include "brenvok-mail/service-client.h"
#include "brenvok-mail/verdict.h"
#include "store/store.h"
#include "util/text-escape.h"

namespace {

enum class Output { kText, kTsv, kJson };

// Any name but tsv and json, an empty one included, gives kText.
Output output_of(const std::string &name) {
  if (name == "tsv") return Output::kTsv;
  if (name == "json") return Output::kJson;
  return Output::kText;
}

void print_verdict(Output output, const std::string &label, Verdict verdict,
                   double prob) {
  // An error has no probability: tsv keeps its third column but leaves it empty, json omits
  // "prob", and text prints just the word error.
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

// The verdict a service named.
Verdict verdict_named(const std::string &name) {
  // Only these three names are accepted. Any other gives kError, which ask_verdict() still reports
  // as an answer, so the message counts as failed and is not classified again here.
  for (Verdict v : {Verdict::kJunk, Verdict::kClean, Verdict::kUncertain})
    if (name == verdict_name(v)) return v;
  return Verdict::kError;
}

// The service's verdict on bytes, or false (after a line on standard
// error the first time) when it gives none.
bool ask_verdict(const std::string &server, const ScoredSources &options,
                 std::string_view bytes, Verdict *verdict, double *prob) {
  // Static, so a service that is down is reported once per run and not once per message.
  static bool told = false;
  ServiceRequest request;
  request.command = "CLASSIFY";
  request.options = options.scoring_arguments;
  // Scored as here: with this program's defaults, not the service's.
  request.builtin_defaults = true;
  request.body = std::string(bytes);
  ServiceAnswer answer;
  std::string why;
  bool ok = ask_service(server, request, kServiceWait, &answer, &why);
  // An answer with a non-zero status is treated like no answer: the caller classifies the message
  // itself.
  if (ok && answer.status != 0) {
    why = "the service at " + server + " answered " +
          std::to_string(answer.status) + " (" + answer.words + ")";
    ok = false;
  }
  if (!ok) {
    if (!told)
      fprintf(stderr, "brenvok-mail: %s; classifying here\n", why.c_str());
    told = true;
    return false;
  }
  *verdict = verdict_named(answer.verdict);
  *prob = g_ascii_strtod(answer.prob.c_str(), nullptr);
  return true;
}

}  // namespace

int run_classify(Invocation &inv) {
  ScoredSources options;
  gchar *server_text = nullptr;
  std::vector<GOptionEntry> own = {
      {"server", 0, 0, G_OPTION_ARG_STRING, &server_text,
       "Have the service at unix:PATH (brenvok-mail serve) classify each "
       "message, and classify it here only when the service gives no "
       "answer",
       "unix:PATH"}};
  int parsed = parse_scored_sources(
      inv, own,
      "Read sources as FORMAT (auto, file, mbox, maildir, mh, dir), or "
      "print verdicts as FORMAT (text, tsv, json); may be given twice",
      true, &options);
  std::string server = server_text != nullptr ? server_text : "";
  g_free(server_text);
  // The address is checked only when the options parsed, so that an earlier error's status is not
  // replaced.
  if (std::string why;
      parsed == 0 && !server.empty() && !service_address_valid(server, &why))
    parsed = inv.usage_error("--server: " + why);
  if (parsed != 0) return parsed;
  Output output = output_of(options.output_name);
  ScoringChain chain(options.scoring);

  // With a service the store here is opened only when the service fails.
  Store &store = inv.store();
  // Without a service, a store that cannot be opened or a chain that is not ready ends the command
  // before any source is read.
  if (server.empty()) {
    if (int opened = inv.open_store_to_classify()) return opened;
    if (std::string why; !chain.ready(&why)) {
      fprintf(stderr, "brenvok-mail: %s\n", why.c_str());
      return EX_DATAERR;
    }
  }

  SourceWalk walk(options.operands, options.source_format, inv.global().quiet);
  // Indexed by the Verdict's value: slots 0 to 2 are printed below as junk, clean and uncertain.
  // kError is counted too and needs a slot of its own.
  long counts[4] = {};
  Verdict last = Verdict::kError;
  bool reader_gone = false;  // no verdict can be written any more
  LoopTally tally = run_message_loop(
      walk, !inv.global().quiet,
      [&](SourceMessage &msg) {
        Verdict verdict = Verdict::kError;
        double prob = 0.5;
        if (server.empty() ||
            !ask_verdict(server, options, msg.bytes, &verdict, &prob)) {
          // The first message the service fails on opens the store; later ones find it open and
          // skip this.
          if (!store.is_open()) {
            if (int opened = inv.open_store_to_classify()) return opened;
            if (std::string why; !chain.ready(&why)) {
              fprintf(stderr, "brenvok-mail: %s\n", why.c_str());
              return EX_DATAERR;
            }
          }
          XFilterResultPtr result = run_chain_on(chain, msg.bytes);
          verdict = verdict_of_status(xfilter_result_get_status(result.get()));
          prob = xfilter_result_get_probability(result.get());
        }
        print_verdict(output, msg.label, verdict, prob);
        // ferror() tells that a write failed, stdout_reader_gone() whether the reader's leaving
        // was the cause; other write errors are left to finish_stdout() below.
        reader_gone = ferror(stdout) && stdout_reader_gone();
        counts[static_cast<int>(verdict)]++;
        last = verdict;
        // The verdict line has been printed by now, even for an error; this status marks the
        // message as failed.
        return verdict == Verdict::kError ? EX_DATAERR : 0;
      },
      &reader_gone);
  (void)store.close();

  // Comes before the summary and outranks the messages' own status: verdicts that were not written
  // must not end in success.
  if (int written = finish_stdout()) {
    if (written == EX_IOERR)
      fprintf(stderr, "brenvok-mail: cannot write the verdicts\n");
    return written;
  }
  // A single message that went well gets no summary, as its verdict line says it all.
  if (!inv.global().quiet && (tally.handled > 1 || tally.failed > 0))
    fprintf(stderr,
            "%ld messages: %ld junk, %ld clean, %ld uncertain, %ld failed\n",
            tally.handled, counts[0], counts[1], counts[2], tally.failed);
  // One message answers like brenvok: 0 junk, 1 clean, 2 uncertain.
  int success =
      tally.handled == 1 && tally.failed == 0 ? verdict_exit_status(last) : 0;
  return loop_exit_status(tally, success);
}
