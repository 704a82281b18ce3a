/*
 * Gathers corpus messages, opens Unix stream sockets and runs brenvok-mail serve as a child
 * process for tests. The Service constructor starts the child and polls its socket through
 * unix_connect; stop() and pause() later signal the child and the workers found in /proc. pid_
 * ties these together: once stop() has set it to -1, a further stop() returns the stored output
 * and pause() does nothing.
 */
#include "tests/service-testutil.h"

#include <glib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/mail-e2e-util.h"

std::vector<std::string> service_corpus() {
  std::vector<std::string> all = eml_files_in(fixture("corpus/junk"));
  for (const std::string &m : eml_files_in(fixture("corpus/clean")))
    all.push_back(m);
  return all;
}

bool learn_some_of_the_corpus(const DataHome &home) {
  std::vector<std::string> junk = eml_files_in(fixture("corpus/junk"));
  std::vector<std::string> clean = eml_files_in(fixture("corpus/clean"));
  std::vector<std::string> learn_junk = {"learn", "--junk"};
  std::vector<std::string> learn_clean = {"learn", "--clean"};
  // Messages are taken in pairs, so both lists stay equally long: with 40 junk and 12 clean files,
  // 12 of each are learned.
  for (size_t i = 0; i < 30 && i < junk.size() && i < clean.size(); i++) {
    learn_junk.push_back(junk[i]);
    learn_clean.push_back(clean[i]);
  }
  return home.run_mail(learn_junk).status == 0 &&
         home.run_mail(learn_clean).status == 0;
}

namespace {

struct sockaddr_un unix_address(const std::string &path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and the last byte is left out of the copy, so sun_path stays
  // NUL-terminated.
  strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

}  // namespace

int unix_connect(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = unix_address(path);
  // On success the caller owns the descriptor and must close it.
  if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&addr),
                         sizeof(addr)) == 0)
    return fd;
  if (fd >= 0) close(fd);
  return -1;
}

int unix_listen(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = unix_address(path);
  // bind creates the socket file and fails if path already exists, so a file left there gives -1.
  if (fd >= 0 &&
      bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0 &&
      listen(fd, 4) == 0)
    return fd;
  if (fd >= 0) close(fd);
  return -1;
}

bool socket_answers(const std::string &path) {
  int fd = unix_connect(path);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Polls up to 500 times, 10 ms apart, so about 5 seconds. The constructor returns even if the
// socket never answered; answers() tells a test which it was.
Service::Service(const DataHome &home, std::vector<std::string> args)
    : home_(home), socket_(home.path() + "/service.sock") {
  std::vector<std::string> all = {"-D", home.data_dir(), "serve",
                                  "--socket=" + socket_, "--log=stderr"};
  all.insert(all.end(), args.begin(), args.end());
  pid_ = home.start_mail(all);
  // Ready once the socket takes a connection.
  for (int i = 0; i < 500 && !answers(); i++) g_usleep(10 * 1000);
}

RunOutput Service::stop() {
  if (pid_ <= 0) return output_;
  // A process stopped by pause() would leave SIGTERM pending, so service and workers are woken
  // first.
  kill(pid_, SIGCONT);
  for (int w : workers()) kill(w, SIGCONT);
  kill(pid_, SIGTERM);
  output_ = home_.finish(pid_);
  pid_ = -1;
  return output_;
}

std::vector<int> Service::workers() const {
  std::vector<int> out;
  GDir *proc = g_dir_open("/proc", 0, nullptr);
  if (proc == nullptr) return out;
  while (const char *name = g_dir_read_name(proc)) {
    std::string stat = read_file(std::string("/proc/") + name + "/stat");
    // pid (comm) state ppid ...
    size_t close_paren = stat.rfind(')');
    // The command name may itself hold spaces and parentheses, hence the search for the last one:
    // "12 (a) b) S 7" still yields state S and parent 7.
    if (close_paren == std::string::npos) continue;
    int ppid = 0;
    char state;
    if (sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 &&
        ppid == pid_)
      out.push_back(atoi(name));
  }
  g_dir_close(proc);
  return out;
}

void Service::pause(bool paused, size_t workers_expected) {
  if (pid_ <= 0) return;
  for (int i = 0; i < 500 && workers().size() < workers_expected; i++)
    g_usleep(10 * 1000);
  int sig = paused ? SIGSTOP : SIGCONT;
  // The parent is signalled before the workers are listed: once stopped, it cannot start another
  // one that the loop would miss.
  kill(pid_, sig);
  for (int w : workers()) kill(w, sig);
}
