// The token text of a message: what the learning chain makes of it before
// its learning filter (text content, word separation, n-grams), so that a
// message can be looked up in the ledger, classified and learned from one
// reading.
#ifndef BRENVOK_MAIL_MESSAGE_TOKENS_H_
#define BRENVOK_MAIL_MESSAGE_TOKENS_H_

#include <string>
#include <string_view>

#include "filter/message-data.h"

// Runs the chain over bytes (one message as stored), read from memory.
// Returns new "text/plain" message data with the token text, or NULL with
// *why set when the message could not be read.
XMessageDataPtr message_tokens(std::string_view bytes, std::string *why);

#endif  // BRENVOK_MAIL_MESSAGE_TOKENS_H_
