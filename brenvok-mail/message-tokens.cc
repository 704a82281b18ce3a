/*
 * Runs the token chain over a message and gives the caller its text output, or a reason when there
 * is none.
 */
#include "brenvok-mail/message-tokens.h"

#include "brenvok-mail/verdict.h"
#include "filter/chains.h"

XMessageDataPtr message_tokens(std::string_view bytes, std::string *why) {
  XFilterResultPtr result = run_chain_on(ChainKind::kTokens, bytes);
  int status = xfilter_result_get_status(result.get());
  XMessageData *out = xfilter_result_get_message_data(result.get());
  if (status == XF_ERROR || status == XF_TYPE_ERROR || out == nullptr ||
      !xfilter_is_text_type(xfilter_message_data_get_mime_type(out))) {
    *why = "cannot read this message";
    return nullptr;
  }
  // Taken rather than borrowed as out is, since result goes away on return.
  return XMessageDataPtr(xfilter_result_take_message_data(result.get()));
}
