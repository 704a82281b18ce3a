// What learn and forget share: the loop over the sources that decides each
// message with the ledger and learns it through the store in batches, and
// the options that name the sources.
#ifndef BRENVOK_BRENVOK_MAIL_LEARN_H_
#define BRENVOK_BRENVOK_MAIL_LEARN_H_

#include <glib.h>

#include <string>
#include <vector>

#include "brenvok-mail/command.h"
#include "brenvok-mail/sources.h"
#include "store/ledger.h"

// Runs request (learn, learn --unlearn or forget) over every message of
// operands: the summary line, the exit status.
// server: the service (unix:PATH) that learns each message, "" for none.
int run_with_ledger(Invocation &inv, const std::vector<std::string> &operands,
                    SourceFormat source_format, LedgerRequest request,
                    const std::string &server);

// The --server option of learn and forget, and its value taken out of
// *server (freed, set to NULL).
GOptionEntry server_option(gchar **server);
std::string take_server(gchar **server);

// Parses entries (the command's own) and --format into *operands and
// *source_format; a status as inv.parse() returns.
int parse_sources(Invocation &inv, std::vector<GOptionEntry> entries,
                  std::vector<std::string> *operands,
                  SourceFormat *source_format);

#endif  // BRENVOK_BRENVOK_MAIL_LEARN_H_
