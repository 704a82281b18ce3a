// forget: unlearn every message of the sources from the class the ledger
// of learned messages names.
#include "brenvok-mail/commands.h"
#include "brenvok-mail/learn.h"
#include "brenvok-mail/service-client.h"

int run_forget(Invocation &inv) {
  std::vector<std::string> operands;
  SourceFormat source_format;
  gchar *server_text = nullptr;
  int status = parse_sources(inv, {server_option(&server_text)}, &operands,
                             &source_format);
  std::string server = take_server(&server_text);
  if (status != 0) return status;
  if (std::string why; !server.empty() && !service_address_valid(server, &why))
    return inv.usage_error("--server: " + why);
  LedgerRequest request;
  request.kind = LedgerRequest::kForget;
  return run_with_ledger(inv, operands, source_format, request, server);
}
