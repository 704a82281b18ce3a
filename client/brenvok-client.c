// brenvok-client: a delivery through brenvok-mail's service at the cost of
// a small static program. It reads one message, has the service filter it
// and writes the answer: the usual case, done with no library but the C
// library, no locale and no settings file read. In every other case (the
// service unreachable, slow or refusing, a settings file present, a
// command line it does not take, a standard stream closed, ...) it hands
// over to the whole program: brenvok-mail filter with the same command
// line, the message read so far on its standard input and the time left
// as its --timeout. What is written is thus always what brenvok-mail
// filter writes.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sysexits.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#ifndef BRENVOK_VERSION
#define BRENVOK_VERSION "0.2"
#endif
#ifndef BRENVOK_MAIL_PATH
#define BRENVOK_MAIL_PATH "/usr/bin/brenvok-mail"
#endif

// Where packaging/systemd/brenvok.socket listens.
#define DEFAULT_SERVER "unix:/run/brenvok/brenvok.sock"
static const char kDefaultServer[] = DEFAULT_SERVER;
// brenvok-mail filter's: below the 10 seconds after which Dovecot's Sieve
// kills a filter.
static const double kDefaultTimeout = 8;
// As brenvok-mail filter --server: the service gets at most this, and
// half of the time left, so that the message can still be filtered here.
static const double kServiceWait = 3;
// An answer's head, and its body, at most (as brenvok-mail takes them).
enum { kMaxHead = 16 * 1024, kMaxHeadLines = 64 };
static const long long kMaxAnswerBody = 1LL << 31;
// Options of brenvok-mail that choose and tune the scoring: passed to the
// service as they are, which scores with them as brenvok-mail does.
static const char *const kScoringOptions[] = {
    "--method",  "--robs",        "--robx",
    "--min-dev", "--junk-cutoff", "--clean-cutoff",
};
enum { kMaxForwarded = 64 };

enum OnError { kPass, kTempfail, kFail };
enum LogTarget { kLogSyslog, kLogStderr, kLogNone };

struct Options {
  bool usual;  // a command line this program takes: else handed over
  const char *server;
  double timeout;
  enum OnError on_error;
  enum LogTarget log;
  const char *forwarded[kMaxForwarded];  // "--name=value", allocated
  int n_forwarded;
};

// The message, as far as it was read.
static char *message;
static size_t message_size;

// What a termination signal does, set as the run goes on (as in
// brenvok-mail filter): before the message is whole only the mail system
// has it; once it is, it may pass unchanged; once writing began, the
// output is finished.
enum Phase { kReading, kHolding, kWriting };
static volatile sig_atomic_t phase = kReading;
static volatile sig_atomic_t on_error_code = kPass;
static struct sigaction old_pipe;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static bool write_all(int fd, const char *bytes, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= (size_t)n;
  }
  return true;
}

static void emergency(int sig) {
  (void)sig;
  if (phase == kWriting) return;
  if (on_error_code == kFail) _exit(EX_SOFTWARE);
  if (on_error_code == kPass && phase == kHolding)
    _exit(write_all(STDOUT_FILENO, message, message_size) ? 0 : EX_IOERR);
  _exit(EX_TEMPFAIL);
}

static void catch_signals(void) {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = emergency;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGHUP, &action, NULL);
  // A reader that went away shows as a write error.
  struct sigaction ignore;
  memset(&ignore, 0, sizeof(ignore));
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
}

static void log_text(const struct Options *o, const char *text) {
  switch (o->log) {
    case kLogNone:
      break;
    case kLogStderr:
      dprintf(STDERR_FILENO, "brenvok-mail: %s\n", text);
      break;
    case kLogSyslog:
      openlog("brenvok-mail", LOG_PID, LOG_MAIL);
      syslog(LOG_WARNING, "%s", text);
      break;
  }
}

// Something went wrong before the output and the whole program cannot
// take over: acts as --on-error says, with brenvok-mail filter's words.
static int fail_open(const struct Options *o, const char *why, bool whole) {
  char line[1024];
  switch (o->on_error) {
    case kPass:
      if (whole) {
        snprintf(line, sizeof(line), "%s; the message passes unchanged", why);
        log_text(o, line);
        phase = kWriting;
        if (write_all(STDOUT_FILENO, message, message_size) &&
            (close(STDOUT_FILENO) == 0 || errno == EINTR))
          return 0;
        snprintf(line, sizeof(line), "cannot write the message: %s",
                 strerror(errno));
        log_text(o, line);
        return EX_IOERR;
      }
      snprintf(line, sizeof(line),
               "%s; nothing was written, since a message not read whole "
               "cannot be passed on: the mail system keeps it and tries "
               "again later (exit 75)",
               why);
      log_text(o, line);
      return EX_TEMPFAIL;
    case kTempfail:
      snprintf(line, sizeof(line), "%s; the mail system is asked to try again",
               why);
      log_text(o, line);
      return EX_TEMPFAIL;
    case kFail:
      break;
  }
  snprintf(line, sizeof(line), "%s; the message is left to the mail system",
           why);
  log_text(o, line);
  return EX_SOFTWARE;
}

// How reading standard input ended.
enum ReadEnd { kReadWhole, kReadTimedOut, kReadFailed };

// Reads standard input to its end by deadline (a now() time).
static enum ReadEnd read_message(double deadline, int *error) {
  size_t capacity = 1 << 16;
  struct stat st;
  if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      (unsigned long long)st.st_size < (1ULL << 40))
    capacity = (size_t)st.st_size + 1;
  message = malloc(capacity);
  if (message == NULL) {
    *error = ENOMEM;
    return kReadFailed;
  }
  for (;;) {
    double left = deadline - now();
    struct pollfd in = {STDIN_FILENO, POLLIN, 0};
    int ready =
        left <= 0 ? 0 : poll(&in, 1, (int)(left >= 1e6 ? 1e9 : left * 1e3 + 1));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return kReadTimedOut;
    if (message_size == capacity) {
      char *more = realloc(message, capacity * 2);
      if (more == NULL) {
        *error = ENOMEM;
        return kReadFailed;
      }
      message = more;
      capacity *= 2;
    }
    ssize_t n = ready < 0 ? -1
                          : read(STDIN_FILENO, message + message_size,
                                 capacity - message_size);
    if (n == 0) return kReadWhole;
    if (n > 0) {
      message_size += (size_t)n;
      continue;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    *error = errno;
    return kReadFailed;
  }
}

// Runs the whole program on the same command line, with the message read
// so far (when it was read: have_message) on standard input and left
// seconds as its --timeout. Returns only when that cannot be done, with
// the exit status after acting as --on-error says.
static int hand_over(const struct Options *o, int argc, char **argv,
                     bool have_message, double left) {
  const char *program = getenv("BRENVOK_MAIL_PROGRAM");
  if (program == NULL || *program == '\0') program = BRENVOK_MAIL_PATH;
  char **args = calloc((size_t)argc + 4, sizeof(char *));
  char timeout[64];
  char why[512];
  if (args == NULL) return fail_open(o, "out of memory", have_message);
  int n = 0;
  args[n++] = (char *)program;
  args[n++] = (char *)"filter";
  // The default service, as if named first on the command line: a
  // --server given names another.
  args[n++] = (char *)"--server=" DEFAULT_SERVER;
  for (int i = 1; i < argc; i++) args[n++] = argv[i];
  if (have_message) {
    snprintf(timeout, sizeof(timeout), "--timeout=%.6f",
             left > 0.001 ? left : 0.001);
    args[n++] = timeout;
    int fd = memfd_create("brenvok-message", 0);
    if (fd < 0 || !write_all(fd, message, message_size) ||
        lseek(fd, 0, SEEK_SET) != 0 || dup2(fd, STDIN_FILENO) < 0) {
      snprintf(why, sizeof(why), "cannot hand the message to %s: %s", program,
               strerror(errno));
      return fail_open(o, why, true);
    }
    close(fd);
  }
  args[n] = NULL;
  sigaction(SIGPIPE, &old_pipe, NULL);
  execv(program, args);
  int error = errno;
  catch_signals();
  snprintf(why, sizeof(why), "cannot run %s: %s", program, strerror(error));
  if (!have_message) {
    // The whole program would have read it: the message is read here to
    // pass it on, if --on-error says so.
    int read_error = 0;
    have_message = read_message(now() + o->timeout, &read_error) == kReadWhole;
    if (have_message) phase = kHolding;
  }
  return fail_open(o, why, have_message);
}

// A plain decimal number of seconds ("8", "2.5"), as --timeout takes it.
static bool parse_seconds(const char *text, double *seconds) {
  bool digits = false, point = false;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p >= '0' && *p <= '9')
      digits = true;
    else if (*p == '.' && !point)
      point = true;
    else
      return false;
  }
  if (!digits) return false;
  *seconds = strtod(text, NULL);
  return *seconds > 0 && *seconds <= 86400;
}

// A size: digits, then K, M or G (and B) if any, as --max-size takes it.
static bool parse_size(const char *text, long long *size) {
  long long value = 0, unit = 1;
  const char *p = text;
  if (*p < '0' || *p > '9') return false;
  for (; *p >= '0' && *p <= '9'; p++) {
    if (value > (LLONG_MAX - 9) / 10) return false;
    value = value * 10 + (*p - '0');
  }
  if (*p != '\0') {
    switch (*p) {
      case 'k':
      case 'K':
        unit = 1024;
        break;
      case 'm':
      case 'M':
        unit = 1024 * 1024;
        break;
      case 'g':
      case 'G':
        unit = 1024LL * 1024 * 1024;
        break;
      default:
        return false;
    }
    if (p[1] != '\0' && !((p[1] == 'b' || p[1] == 'B') && p[2] == '\0'))
      return false;
  }
  if (value > LLONG_MAX / unit) return false;
  *size = value * unit;
  return true;
}

// Where a service listens: a Unix socket's path, or a loopback address.
struct Place {
  bool unix_socket;
  struct sockaddr_un un;
  struct sockaddr_in in;
};

static bool parse_place(const char *server, struct Place *place) {
  memset(place, 0, sizeof(*place));
  if (strncmp(server, "unix:", 5) == 0) {
    const char *path = server + 5;
    if (path[0] != '/' || strlen(path) >= sizeof(place->un.sun_path))
      return false;
    place->unix_socket = true;
    place->un.sun_family = AF_UNIX;
    memcpy(place->un.sun_path, path, strlen(path));
    return true;
  }
  const char *colon = strrchr(server, ':');
  char host[64];
  if (colon == NULL || (size_t)(colon - server) >= sizeof(host)) return false;
  memcpy(host, server, (size_t)(colon - server));
  host[colon - server] = '\0';
  long port = 0;
  const char *p = colon + 1;
  if (*p == '\0') return false;
  for (; *p != '\0'; p++) {
    if (*p < '0' || *p > '9' || port > 65535) return false;
    port = port * 10 + (*p - '0');
  }
  place->in.sin_family = AF_INET;
  if (port < 1 || port > 65535 ||
      inet_pton(AF_INET, host, &place->in.sin_addr) != 1 ||
      (ntohl(place->in.sin_addr.s_addr) >> 24) != 127)
    return false;
  place->in.sin_port = htons((uint16_t)port);
  return true;
}

static bool forward(struct Options *o, const char *name, const char *value) {
  if (o->n_forwarded == kMaxForwarded || strpbrk(value, "\r\n") != NULL)
    return false;
  size_t size = strlen(name) + strlen(value) + 2;
  char *option = malloc(size);
  if (option == NULL) return false;
  snprintf(option, size, "%s=%s", name, value);
  o->forwarded[o->n_forwarded++] = option;
  return true;
}

// Reads the command line: [-q] [-D DIR] --server, --timeout, --max-size,
// --log, --on-error and the scoring options, each value in the same
// argument (--name=VALUE) or the next. Anything else, or a value that is
// not right, leaves o->usual false: the whole program reads it then, and
// says what is wrong. --on-error and --log are read wherever they can be,
// for the case that the whole program cannot be run.
static void read_options(int argc, char **argv, struct Options *o) {
  memset(o, 0, sizeof(*o));
  o->usual = true;
  o->server = kDefaultServer;
  o->timeout = kDefaultTimeout;
  long long max_size = 0;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (strcmp(arg, "-q") == 0 || strcmp(arg, "--quiet") == 0) continue;
    if (strcmp(arg, "-D") != 0 && strncmp(arg, "--", 2) != 0) {
      o->usual = false;
      continue;
    }
    char name[32];
    const char *value;
    const char *equals = strchr(arg, '=');
    if (strncmp(arg, "--", 2) == 0 && equals != NULL) {
      size_t length = (size_t)(equals - arg);
      if (length >= sizeof(name)) {
        o->usual = false;
        continue;
      }
      memcpy(name, arg, length);
      name[length] = '\0';
      value = equals + 1;
    } else if (i + 1 < argc && strlen(arg) < sizeof(name)) {
      strcpy(name, arg);
      value = argv[++i];
    } else {
      o->usual = false;
      continue;
    }
    // A value that looks like an option is left to the whole program.
    bool ok = value[0] != '-';
    if (strcmp(name, "-D") == 0 || strcmp(name, "--data-dir") == 0) {
      // The service's store is used; the whole program reads it when the
      // service gives no answer.
      ok = ok && value[0] != '\0';
    } else if (strcmp(name, "--server") == 0) {
      struct Place place;
      ok = ok && parse_place(value, &place);
      o->server = value;
    } else if (strcmp(name, "--timeout") == 0) {
      ok = ok && parse_seconds(value, &o->timeout);
    } else if (strcmp(name, "--max-size") == 0) {
      char bytes[32];
      ok = ok && parse_size(value, &max_size);
      snprintf(bytes, sizeof(bytes), "%lld", max_size);
      ok = ok && forward(o, name, bytes);
    } else if (strcmp(name, "--log") == 0) {
      if (strcmp(value, "syslog") == 0)
        o->log = kLogSyslog;
      else if (strcmp(value, "stderr") == 0)
        o->log = kLogStderr;
      else if (strcmp(value, "none") == 0)
        o->log = kLogNone;
      else
        ok = false;
    } else if (strcmp(name, "--on-error") == 0) {
      if (strcmp(value, "pass") == 0)
        o->on_error = kPass;
      else if (strcmp(value, "tempfail") == 0)
        o->on_error = kTempfail;
      else if (strcmp(value, "fail") == 0)
        o->on_error = kFail;
      else
        ok = false;
    } else {
      bool scoring = false;
      for (size_t s = 0; s < sizeof(kScoringOptions) / sizeof(char *); s++)
        if (strcmp(name, kScoringOptions[s]) == 0) scoring = true;
      ok = ok && scoring && forward(o, name, value);
    }
    if (!ok) o->usual = false;
  }
}

// The home directory of this process's user as /etc/passwd gives it, into
// home; false when the file has no entry for the uid (the user may then be
// in another user database, which only the C library's NSS can ask).
// Mail systems that start a filter without HOME (Postfix's pipe) run it as
// a system user, whom /etc/passwd holds.
static bool home_from_passwd(char *home, size_t size) {
  FILE *passwd = fopen("/etc/passwd", "re");
  if (passwd == NULL) return false;
  char line[4096];
  bool found = false;
  unsigned long uid = (unsigned long)getuid();
  while (!found && fgets(line, sizeof(line), passwd) != NULL) {
    // name:password:uid:gid:gecos:home:shell
    char *fields[7] = {0};
    int n = 0;
    char *p = line;
    fields[n++] = p;
    for (; *p != '\0' && n < 7; p++)
      if (*p == ':') {
        *p = '\0';
        fields[n++] = p + 1;
      }
    if (n < 7) continue;
    char *end = NULL;
    errno = 0;
    unsigned long entry = strtoul(fields[2], &end, 10);
    if (errno != 0 || end == fields[2] || *end != '\0' || entry != uid)
      continue;
    found = fields[5][0] == '/' &&
            (size_t)snprintf(home, size, "%s", fields[5]) < size;
  }
  fclose(passwd);
  return found;
}

// The user's settings file and the system's, as brenvok-mail finds them:
// true when either exists, or when where the user's is cannot be told
// without the user database.
static bool settings_files_present(void) {
  const char *system = getenv("BRENVOK_MAIL_SYSTEM_CONFIG");
  if (system == NULL || *system == '\0')
    system = "/etc/brenvok/brenvok-mail.conf";
  if (access(system, F_OK) == 0) return true;
  const char *dir = getenv("XDG_CONFIG_HOME");
  const char *below = "/brenvok/brenvok-mail.conf";
  char home[PATH_MAX];
  if (dir == NULL || *dir == '\0') {
    dir = getenv("HOME");
    below = "/.config/brenvok/brenvok-mail.conf";
    if (dir == NULL || *dir == '\0') {
      if (!home_from_passwd(home, sizeof(home))) return true;
      dir = home;
    }
  }
  if (dir == NULL || dir[0] != '/') return true;
  char path[PATH_MAX];
  if ((size_t)snprintf(path, sizeof(path), "%s%s", dir, below) >= sizeof(path))
    return true;
  return access(path, F_OK) == 0;
}

static bool wait_for(int fd, short events, double deadline) {
  for (;;) {
    double left = deadline - now();
    struct pollfd p = {fd, events, 0};
    int n = left <= 0 ? 0 : poll(&p, 1, (int)(left * 1e3 + 1));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// A head line "Name: value"'s value, or NULL.
static const char *field(const char *line, size_t length, const char *name,
                         size_t *value_length) {
  size_t n = strlen(name);
  if (length < n + 2 || memcmp(line, name, n) != 0 || line[n] != ':' ||
      line[n + 1] != ' ')
    return NULL;
  *value_length = length - n - 2;
  return line + n + 2;
}

// Has the service at o->server filter the message by deadline and writes
// its answer: true with *status then. False when it gave none, or not
// status 0.
static bool filtered_by_service(const struct Options *o, double deadline,
                                int *status) {
  struct Place place;
  if (!parse_place(o->server, &place)) return false;
  int fd = socket(place.unix_socket ? AF_UNIX : AF_INET,
                  SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool done = false;
  char *in = NULL;
  int connected =
      place.unix_socket
          ? connect(fd, (struct sockaddr *)&place.un, sizeof(place.un))
          : connect(fd, (struct sockaddr *)&place.in, sizeof(place.in));
  if (connected != 0) {
    int error = 0;
    socklen_t length = sizeof(error);
    if ((errno != EINPROGRESS && errno != EAGAIN) ||
        !wait_for(fd, POLLOUT, deadline) ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0)
      goto out;
  }
  // The request: the options given, the built-in defaults under them.
  char head[kMaxHead];
  size_t head_size =
      (size_t)snprintf(head, sizeof(head), "BRENVOK/1 FILTER\r\n");
  for (int i = 0; i < o->n_forwarded; i++) {
    size_t room = sizeof(head) - head_size;
    size_t n = (size_t)snprintf(head + head_size, room, "Option: %s\r\n",
                                o->forwarded[i]);
    if (n >= room) goto out;
    head_size += n;
  }
  size_t room = sizeof(head) - head_size;
  size_t n = (size_t)snprintf(head + head_size, room,
                              "Defaults: builtin\r\nLength: %zu\r\n\r\n",
                              message_size);
  if (n >= room) goto out;
  head_size += n;
  struct iovec parts[2] = {{head, head_size}, {message, message_size}};
  struct msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  while (msg.msg_iovlen > 0) {
    ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
          wait_for(fd, POLLOUT, deadline))
        continue;
      goto out;
    }
    size_t left = (size_t)sent;
    while (msg.msg_iovlen > 0 && left >= msg.msg_iov[0].iov_len) {
      left -= msg.msg_iov[0].iov_len;
      msg.msg_iov++;
      msg.msg_iovlen--;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov[0].iov_base = (char *)msg.msg_iov[0].iov_base + left;
      msg.msg_iov[0].iov_len -= left;
    }
  }

  // The answer: "BRENVOK/1 0 OK", head lines, an empty line, the body.
  size_t capacity = message_size + kMaxHead + 4096, got = 0;
  in = malloc(capacity);
  if (in == NULL) goto out;
  long long body_length = -1;
  size_t body_at = 0;
  for (;;) {
    if (body_length < 0) {
      // The head, once its empty line came.
      const char *line = in;
      const char *end = in + got;
      int lines = 0;
      bool first = true, whole = false, ok = true;
      long long length = -1;
      for (;;) {
        const char *eol = memchr(line, '\n', (size_t)(end - line));
        if (eol == NULL) break;
        size_t size = (size_t)(eol - line);
        if (size > 0 && line[size - 1] == '\r') size--;
        if (++lines > kMaxHeadLines) {
          ok = false;
          break;
        }
        if (first) {
          // Status 0 only: any other answer is the whole program's.
          ok = size >= 12 && memcmp(line, "BRENVOK/1 0 ", 12) == 0;
          first = false;
        } else if (size == 0) {
          whole = true;
          body_at = (size_t)(eol + 1 - in);
          break;
        } else {
          size_t value_size = 0;
          const char *value = field(line, size, "Length", &value_size);
          if (value != NULL) {
            length = 0;
            if (value_size == 0) ok = false;
            for (size_t i = 0; i < value_size && ok; i++) {
              if (value[i] < '0' || value[i] > '9' || length > kMaxAnswerBody)
                ok = false;
              else
                length = length * 10 + (value[i] - '0');
            }
          } else if (memchr(line, ':', size) == NULL) {
            ok = false;
          }
        }
        line = eol + 1;
      }
      if (!ok || (!whole && got > kMaxHead)) goto out;
      if (whole) {
        if (length < 0 || length > kMaxAnswerBody) goto out;
        body_length = length;
      }
    }
    if (body_length >= 0 && got - body_at >= (size_t)body_length) break;
    if (got == capacity) {
      size_t more =
          body_length >= 0 ? body_at + (size_t)body_length : capacity * 2;
      char *bigger = realloc(in, more);
      if (bigger == NULL) goto out;
      in = bigger;
      capacity = more;
    }
    ssize_t r = recv(fd, in + got, capacity - got, 0);
    if (r > 0) {
      got += (size_t)r;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        wait_for(fd, POLLIN, deadline))
      continue;
    goto out;
  }
  close(fd);
  fd = -1;
  // The answer is written: the run cannot be handed over any more.
  phase = kWriting;
  done = true;
  if (write_all(STDOUT_FILENO, in + body_at, (size_t)body_length) &&
      (close(STDOUT_FILENO) == 0 || errno == EINTR)) {
    *status = 0;
  } else {
    char line[256];
    snprintf(line, sizeof(line), "cannot write the message: %s",
             strerror(errno));
    log_text(o, line);
    *status = EX_IOERR;
  }
out:
  if (fd >= 0) close(fd);
  free(in);
  return done;
}

static const char kUsage[] =
    "Usage: brenvok-client [OPTION...]\n"
    "\n"
    "Has brenvok-mail's service filter the message on standard input and "
    "writes it,\n"
    "its verdict in an X-Brenvok field, to standard output: brenvok-mail "
    "filter\n"
    "--server, in a program of its own that starts in a fraction of the "
    "time.\n"
    "Whenever the service gives no answer, brenvok-mail filter does the "
    "work with\n"
    "the same options.\n"
    "\n"
    "Options:\n"
    "  --server=unix:PATH           The service's socket (default "
    "unix:/run/brenvok/brenvok.sock)\n"
    "  --timeout=SECS               Give up after SECS seconds (default 8)\n"
    "  --max-size=BYTES             Pass larger messages unclassified "
    "(default 32M)\n"
    "  --on-error=pass|tempfail|fail  On an error before the output, as "
    "brenvok-mail filter\n"
    "  --log=syslog|stderr|none     Where problems are reported (default "
    "syslog)\n"
    "  --method=METHOD              Score with METHOD, fisher (the default) "
    "or designed\n"
    "  -D, --data-dir=DIR           The store when brenvok-mail filters the "
    "message itself\n"
    "  --help                       Show this help\n"
    "  --version                    Print the version\n"
    "\n"
    "Every other option of brenvok-mail filter is taken too, and handed to "
    "it.\n";

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    return write_all(STDOUT_FILENO, kUsage, sizeof(kUsage) - 1) ? 0 : EX_IOERR;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    static const char kVersion[] = "brenvok-client " BRENVOK_VERSION "\n";
    return write_all(STDOUT_FILENO, kVersion, sizeof(kVersion) - 1) ? 0
                                                                    : EX_IOERR;
  }
  double start = now();
  struct Options o;
  read_options(argc, argv, &o);
  on_error_code = o.on_error;
  catch_signals();
  // A closed standard stream, a settings file or a command line of more
  // than the usual: the whole program, before anything is read.
  bool fds_open = fcntl(STDIN_FILENO, F_GETFD) >= 0 &&
                  fcntl(STDOUT_FILENO, F_GETFD) >= 0 &&
                  fcntl(STDERR_FILENO, F_GETFD) >= 0;
  if (!o.usual || !fds_open || settings_files_present())
    return hand_over(&o, argc, argv, false, o.timeout);

  double deadline = start + o.timeout;
  int error = 0;
  switch (read_message(deadline, &error)) {
    case kReadWhole:
      break;
    case kReadTimedOut: {
      char why[256];
      snprintf(why, sizeof(why),
               "the message did not arrive whole within --timeout (%g s; a "
               "larger --timeout gives slow senders more time)",
               o.timeout);
      return fail_open(&o, why, false);
    }
    case kReadFailed: {
      // Nothing read: the whole program reads it and says why it cannot.
      if (message_size == 0)
        return hand_over(&o, argc, argv, false, deadline - now());
      char why[256];
      snprintf(why, sizeof(why), "cannot read the message: %s",
               strerror(error));
      return fail_open(&o, why, false);
    }
  }
  phase = kHolding;
  double left = deadline - now();
  int status = 0;
  double wait = left / 2 < kServiceWait ? left / 2 : kServiceWait;
  if (filtered_by_service(&o, now() + wait, &status)) return status;
  return hand_over(&o, argc, argv, true, deadline - now());
}
