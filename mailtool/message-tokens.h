// The token text of a message: what the learning chain makes of it before
// its learning filter (text content, word separation, n-grams), so that a
// message can be looked up in the ledger, classified and learned from one
// reading.
#ifndef BRENVOK_MAILTOOL_MESSAGE_TOKENS_H_
#define BRENVOK_MAILTOOL_MESSAGE_TOKENS_H_

#include "filter/message-data.h"

// Runs the chain over message (message/rfc822 data, borrowed). Returns new
// "text/plain" message data with the token text, or NULL when the chain
// failed (*status: the chain's status).
XMessageDataPtr message_tokens(XMessageData *message, int *status);

// The designed classifier's verdict on token text: returns XF_JUNK,
// XF_CLEAN or XF_UNCERTAIN with the probability in *prob, or an error
// status. REQUIRES: the token databases are open.
int classify_tokens(XMessageData *tokens, double *prob);

#endif  // BRENVOK_MAILTOOL_MESSAGE_TOKENS_H_
