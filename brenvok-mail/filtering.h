// What filtering one message comes to, decided the same way by the filter
// command, the service and the milter: the message is classified with the
// store of a data directory and given its X-Brenvok field, passed as it is
// when it is too big to classify, or not decided at all, with why.
#ifndef BRENVOK_MAIL_FILTERING_H_
#define BRENVOK_MAIL_FILTERING_H_

#include <string>
#include <string_view>
#include <vector>

#include "brenvok-mail/scoring.h"
#include "brenvok-mail/verdict-field.h"
#include "brenvok-mail/verdict.h"
#include "store/store.h"

// Passed unclassified above this size unless told otherwise.
inline constexpr long long kDefaultMaxMessageSize = 32LL * 1024 * 1024;

struct FilterDecision {
  enum Kind {
    kTagged,     // classified: it goes out with field first
    kUntouched,  // too big to classify: it goes out as it came
    kFailed,     // nothing was decided; why says why
  } kind = kFailed;
  std::string why;
  Verdict verdict = Verdict::kError;
  double prob = 0.5;
  std::string field;  // with kTagged: the X-Brenvok field and its line end
};

// Decides input, the bytes a delivery agent handed over (a leading "From "
// line allowed), with the store in data_dir, opened for reading in *store
// (waiting at most lock_wait seconds for its lock) unless it is open there
// already. The store is left open.
FilterDecision decide_filter(Store *store, const std::string &data_dir,
                             double lock_wait, std::string_view input,
                             long long max_size, const ScoringChain &chain);

// The bytes to write for a decision that is not kFailed: views of input
// and of decision.field.
std::vector<std::string_view> filter_output(std::string_view input,
                                            const FilterDecision &decision);

// "32M", "500k", "1G" (in units of 1024, a B after the unit allowed) or
// plain bytes into *size; false for anything else.
bool parse_byte_size(const char *text, long long *size);

// The Message-ID of a message's header (the angle brackets kept), or "" when
// it has none; for log lines.
std::string message_id_of(std::string_view message);

#endif  // BRENVOK_MAIL_FILTERING_H_
