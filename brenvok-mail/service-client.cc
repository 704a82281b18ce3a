/*
 * Sends one request to a running service over a fresh connection and collects the answer. The
 * address is first split into a Unix path or a loopback address and port, which also picks the
 * socket family. The socket is non-blocking, and connecting, sending and reading all wait against
 * one deadline, so a slow step leaves less time for the next. Failures come back as false with a
 * reason.
 */
#include "brenvok-mail/service-client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Where a service listens, split.
struct Place {
  std::string path;  // a Unix socket
  struct sockaddr_in inet = {};
};

// Leaves path empty for a TCP address; ask_service tells the two kinds apart by that.
bool parse_place(const std::string &server, Place *place, std::string *why) {
  if (server.rfind("unix:", 0) == 0) {
    place->path = server.substr(5);
    if (place->path.empty() || place->path[0] != '/' ||
        place->path.size() >= sizeof(sockaddr_un::sun_path)) {
      *why = "a service socket is named by its absolute path (unix:/path)";
      return false;
    }
    return true;
  }
  size_t colon = server.rfind(':');
  std::string host = colon == std::string::npos ? "" : server.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : server.substr(colon + 1);
  char *end = nullptr;
  long p = strtol(port.c_str(), &end, 10);
  place->inet.sin_family = AF_INET;
  if (port.empty() || *end != '\0' || p < 1 || p > 65535 ||
      inet_pton(AF_INET, host.c_str(), &place->inet.sin_addr) != 1 ||
      (ntohl(place->inet.sin_addr.s_addr) >> 24) != 127) {
    *why =
        "expected unix:/path or a loopback address and port "
        "(127.0.0.1:PORT)";
    return false;
  }
  place->inet.sin_port = htons(static_cast<uint16_t>(p));
  return true;
}

}  // namespace

bool service_address_valid(const std::string &server, std::string *why) {
  Place place;
  return parse_place(server, &place, why);
}

bool ask_service(const std::string &server, const ServiceRequest &request,
                 double timeout, ServiceAnswer *answer, std::string *why) {
  Place place;
  if (!parse_place(server, &place, why)) return false;
  gint64 deadline =
      g_get_monotonic_time() + static_cast<gint64>(timeout * G_USEC_PER_SEC);
  int fd = socket(place.path.empty() ? AF_INET : AF_UNIX,
                  SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + strerror(errno);
    return false;
  }
  // Closes the socket on every return below, of which there are many.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  int connected;
  if (place.path.empty()) {
    connected = connect(fd, reinterpret_cast<struct sockaddr *>(&place.inet),
                        sizeof(place.inet));
  } else {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, place.path.c_str(), place.path.size());
    connected =
        connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
  }
  if (connected != 0 && errno != EINPROGRESS && errno != EAGAIN) {
    *why = "cannot connect to " + server + ": " + strerror(errno);
    return false;
  }
  // The connection is still being made. The socket turns writable when that ends, well or badly,
  // and SO_ERROR tells which: 0 means connected.
  if (connected != 0) {
    int error = 0;
    socklen_t len = sizeof(error);
    if (!service_wait(fd, POLLOUT, deadline) ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      *why = "cannot connect to " + server + ": " +
             (error != 0 ? strerror(error) : "no answer in time");
      return false;
    }
  }
  if (!service_send(fd, encode_request(request), deadline)) {
    *why = server + ": the service took no request in time";
    return false;
  }
  std::string in;
  char buf[65536];
  for (;;) {
    std::string bad;
    // Parsed before each read, so a whole answer returns without waiting for the service to close.
    // 1LL << 31 caps it at 2 GiB.
    ServiceParse p = parse_answer(in, 1LL << 31, answer, &bad);
    if (p == ServiceParse::kDone) return true;
    if (p == ServiceParse::kBad) {
      *why = server + ": " + bad;
      return false;
    }
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n > 0) {
      in.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Waits only once recv has nothing more to give. An end of stream falls through to the
    // failure, since the parse above found the answer incomplete.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        service_wait(fd, POLLIN, deadline))
      continue;
    *why = server + (n == 0 ? ": the service closed the connection"
                            : ": no answer in time");
    return false;
  }
}
