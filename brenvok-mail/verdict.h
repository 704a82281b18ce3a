// Running the shared filter chains over one message held in memory, and
// naming what classification decided.
#ifndef BRENVOK_MAIL_VERDICT_H_
#define BRENVOK_MAIL_VERDICT_H_

#include <string>
#include <string_view>

#include "filter/chains.h"
#include "filter/filter.h"

enum class Verdict { kJunk, kClean, kUncertain, kError };

// Runs the chain of kind over the message bytes (one message as stored),
// read from memory with the tokens brenvok makes of a file holding them.
// Returns the run's result (never NULL).
XFilterResultPtr run_chain_on(ChainKind kind, std::string_view bytes);
// The same with the chain given as its constructor table.
XFilterResultPtr run_chain_on(const XFilterConstructor *table,
                              std::string_view bytes);

// Runs the filters of mgr over the message bytes.
XFilterResultPtr run_manager_on(XFilterManager *mgr, std::string_view bytes);

// The verdict a classifying chain's status means, as brenvok reads it:
// errors for XF_TYPE_ERROR and XF_ERROR, clean for every other status that is
// neither junk nor uncertain.
Verdict verdict_of_status(int status);
// "junk", "clean", "uncertain" or "error".
const char *verdict_name(Verdict verdict);
// The exit status brenvok gives a single message with this verdict:
// 0 junk, 1 clean, 2 uncertain; error: EX_DATAERR.
int verdict_exit_status(Verdict verdict);
// A probability with six decimals and a decimal point whatever the locale,
// as "0.998712".
std::string format_prob(double prob);
// A probability with all the digits a double holds (%.17g), whatever the
// locale, for output that programs read and rank by.
std::string format_prob_full(double prob);

#endif  // BRENVOK_MAIL_VERDICT_H_
