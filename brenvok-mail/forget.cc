// forget: unlearn every message of the sources from the class the ledger
// of learned messages names.
#include "brenvok-mail/commands.h"
#include "brenvok-mail/learn.h"

int run_forget(Invocation &inv) {
  std::vector<std::string> operands;
  SourceFormat source_format;
  int status = parse_sources(inv, {}, &operands, &source_format);
  if (status != 0) return status;
  LedgerRequest request;
  request.kind = LedgerRequest::kForget;
  return run_with_ledger(inv, operands, source_format, request);
}
