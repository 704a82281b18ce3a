// Asking brenvok-mail's service (brenvok-mail serve) over its socket, with
// a deadline for the whole exchange.
#ifndef BRENVOK_MAIL_SERVICE_CLIENT_H_
#define BRENVOK_MAIL_SERVICE_CLIENT_H_

#include <string>

#include "brenvok-mail/service-protocol.h"

// How long a client waits for the service before it does the work itself.
inline constexpr double kServiceWait = 3;

// Whether server names a service: "unix:/path" or "HOST:PORT" of a
// loopback address; false with *why.
bool service_address_valid(const std::string &server, std::string *why);

// Sends request to the service at server and reads its answer, all within
// timeout seconds. False with *why when the service cannot be reached,
// does not answer in time or answers what is no answer.
bool ask_service(const std::string &server, const ServiceRequest &request,
                 double timeout, ServiceAnswer *answer, std::string *why);

#endif  // BRENVOK_MAIL_SERVICE_CLIENT_H_
