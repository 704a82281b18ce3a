// What the commands that care for a whole store share: printing a
// CareResult, options without operands, and where the store is.
#ifndef BRENVOK_BRENVOK_MAIL_CARE_H_
#define BRENVOK_BRENVOK_MAIL_CARE_H_

#include <glib.h>

#include <string>

#include "brenvok-mail/command.h"
#include "store/care.h"

// Prints the result: its report on standard output, each error line on
// standard error after the command's name. Returns its exit status, or 74
// when standard output could not be written (kReaderGone, saying nothing,
// when its reader went away).
int care_finish(const Invocation &inv, const CareResult &r);
// Parses options that take no operands.
int parse_without_operands(Invocation &inv, const GOptionEntry *entries);
// The store's files and the lock timeout of the command.
StoreFiles care_files(const Invocation &inv);
double care_timeout(const Invocation &inv);
// Writes text to path through a temporary file beside it, so that a failed
// write never leaves half a file under the name asked for.
bool write_file_whole(const std::string &path, const std::string &text,
                      std::string *error);

#endif  // BRENVOK_BRENVOK_MAIL_CARE_H_
