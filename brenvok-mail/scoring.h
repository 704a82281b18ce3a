// How the classifying commands (classify, filter, explain) score a message:
// the designed classifier, the same as brenvok's, Fisher's method on the
// same databases, or the logistic model learned with them; and the options
// that choose and tune it.
#ifndef BRENVOK_MAIL_SCORING_H_
#define BRENVOK_MAIL_SCORING_H_

#include <glib.h>

#include <string>
#include <string_view>
#include <vector>

#include "brenvok-mail/command.h"
#include "brenvok-mail/sources.h"
#include "filter/filter.h"
#include "filter/fisher-test-filter.h"
#include "filter/logistic-model.h"

enum class ScoringMethod { kDesigned, kFisher, kLogistic };

// brenvok-mail scores with Fisher's method unless told otherwise: it lets
// far less junk through than brenvok's designed method, measured on mail
// classified and learned in the order it came.
struct Scoring {
  ScoringMethod method = ScoringMethod::kFisher;
  FisherParams fisher;      // used by kFisher only
  LogisticParams logistic;  // used by kLogistic only
};

// The options --method=designed|fisher|logistic, --robs, --robx, --min-dev,
// --junk-cutoff and --clean-cutoff of one command (the cut-offs for fisher
// and logistic, the others for fisher alone).
class ScoringOptions {
 public:
  ScoringOptions() = default;
  ~ScoringOptions();
  ScoringOptions(const ScoringOptions &) = delete;
  ScoringOptions &operator=(const ScoringOptions &) = delete;

  // Appends the option entries, which store into this object, to entries.
  void add_entries(std::vector<GOptionEntry> *entries);
  // After parsing: the chosen method and parameters in *scoring. False, with
  // *error saying why, for an unknown method, a value that is not a number
  // or out of range, or a parameter given without --method=fisher.
  bool finish(Scoring *scoring, std::string *error) const;
  // The options as given, "--method=fisher" and the like, for a service
  // that scores with them.
  std::vector<std::string> arguments() const;

 private:
  gchar *method_ = nullptr;
  gchar *values_[5] = {};  // as the user wrote them, or NULL
};

// Reads options given as arguments ("--method=fisher", "--robs=0.1", and
// --max-size=BYTES when max_size is given) into *scoring and *max_size.
// False with *error for any other argument or a bad value.
bool scoring_from_arguments(const std::vector<std::string> &arguments,
                            Scoring *scoring, long long *max_size,
                            std::string *error);

// The classifying chain of a scoring: brenvok's, whose last filter is
// "bayes-test", or the same chain ending in a "fisher-test" filter that
// scores with the scoring's own parameters. Copies scoring, so chains of
// different scorings can be used side by side.
class ScoringChain {
 public:
  explicit ScoringChain(const Scoring &scoring) : scoring_(scoring) {}

  // Runs the chain over the message bytes, as the run_chain_on() of a
  // constructor table does. Returns the run's result (never NULL).
  XFilterResultPtr run(std::string_view bytes) const;
  // "designed", "fisher" or "logistic", for log lines.
  const char *method_name() const;
  // Whether the chain can score with the open store: false with *error
  // when its method's model cannot be read.
  bool ready(std::string *error) const;

 private:
  Scoring scoring_;
};

// chain.run(bytes), beside the other ways of running a chain over a message.
inline XFilterResultPtr run_chain_on(const ScoringChain &chain,
                                     std::string_view bytes) {
  return chain.run(bytes);
}

// What a command that scores the messages of sources is told.
struct ScoredSources {
  std::vector<std::string> operands;
  SourceFormat source_format = SourceFormat::kAuto;
  std::string output_name = "text";  // with output formats only
  Scoring scoring;
  std::vector<std::string> scoring_arguments;  // the options, as given
};

// Parses the options of such a command: entries (its own, each storing
// into the caller's variables), --format with format_help (naming output
// formats too when with_output is set) and the scoring options. Returns 0,
// or EX_USAGE after the message.
int parse_scored_sources(Invocation &inv, std::vector<GOptionEntry> entries,
                         const char *format_help, bool with_output,
                         ScoredSources *out);

// "designed", "fisher" or "logistic".
const char *scoring_method_name(ScoringMethod method);

#endif  // BRENVOK_MAIL_SCORING_H_
