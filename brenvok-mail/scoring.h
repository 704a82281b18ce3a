// How the classifying commands (classify, filter, explain) score a message:
// the designed classifier, the same as brenvok's, or Fisher's method on the
// same databases; and the options that choose and tune it.
#ifndef BRENVOK_MAIL_SCORING_H_
#define BRENVOK_MAIL_SCORING_H_

#include <glib.h>

#include <string>
#include <vector>

#include "brenvok-mail/fisher-score.h"
#include "filter/filter-manager.h"

enum class ScoringMethod { kDesigned, kFisher };

struct Scoring {
  ScoringMethod method = ScoringMethod::kDesigned;
  FisherParams fisher;  // used by kFisher only
};

// The options --method=designed|fisher, --robs, --robx, --min-dev,
// --junk-cutoff and --clean-cutoff of one command.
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

 private:
  gchar *method_ = nullptr;
  gchar *values_[5] = {};  // as the user wrote them, or NULL
};

// The classifying chain of scoring: brenvok's, whose last filter is
// "bayes-test", or the same chain ending in "fisher-test" instead, whose
// parameters it sets. Static storage.
const XFilterConstructor *scoring_chain_table(const Scoring &scoring);

// "designed" or "fisher".
const char *scoring_method_name(ScoringMethod method);

#endif  // BRENVOK_MAIL_SCORING_H_
