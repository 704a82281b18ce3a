// A Redis server of a test's own: redis-server on a Unix socket in a fresh
// temporary directory, never the machine's, stopped by its pid. Tests that
// need one skip when there is no redis-server, except under CI=true, where
// a missing server is a failure.
#ifndef BRENVOK_KVS_REDIS_TESTUTIL_H_
#define BRENVOK_KVS_REDIS_TESTUTIL_H_

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

class RedisTestServer {
 public:
  RedisTestServer() = default;
  ~RedisTestServer() {
    stop();
    if (!dir_.empty()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      (void)system(cmd.c_str());
    }
  }
  RedisTestServer(const RedisTestServer &) = delete;
  RedisTestServer &operator=(const RedisTestServer &) = delete;

  // Starts the server (with password, when given, required of clients) and
  // waits until it answers. False with *why when it cannot.
  // With persistent, it writes every change to its append-only file before
  // answering, and restart() reads it back, as a server set up to keep its
  // data does.
  bool start(std::string *why, const std::string &password = "",
             bool persistent = false) {
    persistent_ = persistent;
#ifndef BRENVOK_HAVE_HIREDIS
    *why = "this build has no Redis engine (hiredis)";
    return false;
#endif
    gchar *server = g_find_program_in_path("redis-server");
    gchar *cli = g_find_program_in_path("redis-cli");
    bool found = server != nullptr && cli != nullptr;
    if (found) {
      server_program_ = server;
      cli_program_ = cli;
    }
    g_free(server);
    g_free(cli);
    if (!found) {
      *why = "redis-server or redis-cli is not installed";
      return false;
    }
    if (dir_.empty()) {
      char tmpl[] = "/tmp/brenvok-redis-XXXXXX";
      if (mkdtemp(tmpl) == nullptr) {
        *why = "no temporary directory";
        return false;
      }
      dir_ = tmpl;
    }
    password_ = password;
    return launch(why);
  }

  // Starts the server again after stop() or kill(), on the same socket
  // (what it held is gone: it keeps nothing on disk).
  bool restart(std::string *why) { return launch(why); }

  // Ends the server with SIGTERM and waits for it.
  void stop() { end(SIGTERM); }
  // Ends it at once, as a crash would.
  void kill() { end(SIGKILL); }
  // Makes it stop answering (SIGSTOP) or answer again (SIGCONT).
  void pause(bool paused) {
    if (pid_ > 0) ::kill(pid_, paused ? SIGSTOP : SIGCONT);
  }

  const std::string &socket() const { return socket_; }
  std::string address() const { return "unix:" + socket_; }
  const std::string &dir() const { return dir_; }
  int pid() const { return pid_; }

  // Runs redis-cli with args against the server; its output without the
  // last line feed.
  std::string cli(const std::vector<std::string> &args) const {
    std::vector<const char *> argv = {cli_program_.c_str(), "-s",
                                      socket_.c_str()};
    if (!password_.empty()) {
      argv.push_back("-a");
      argv.push_back(password_.c_str());
      argv.push_back("--no-auth-warning");
    }
    for (const std::string &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    gchar *out = nullptr;
    gint status = 0;
    if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv.data()), nullptr,
                      G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &out,
                      nullptr, &status, nullptr))
      return "";
    std::string text = out != nullptr ? out : "";
    g_free(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // One field of INFO's answer, such as total_commands_processed.
  long long info(const std::string &field) const {
    std::string all = cli({"INFO", "all"});
    size_t at = all.find(field + ":");
    if (at == std::string::npos) return -1;
    return atoll(all.c_str() + at + field.size() + 1);
  }

  // Counts the requests clients send while fn runs, as the server's
  // MONITOR shows them (what a server-side script does is not counted);
  // -1 when they cannot be watched.
  template <typename Fn>
  long requests_during(Fn fn) const {
    std::string log = dir_ + "/monitor.log";
    std::vector<const char *> argv = {cli_program_.c_str(), "-s",
                                      socket_.c_str(), "MONITOR", nullptr};
    GPid pid = 0;
    int out = -1;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar **>(argv.data()),
                                  nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                  nullptr, &pid, nullptr, &out, nullptr,
                                  nullptr))
      return -1;
    std::string seen;
    char buf[65536];
    // Watching starts with the server's OK.
    while (seen.find("OK\n") == std::string::npos) {
      ssize_t n = read(out, buf, sizeof(buf));
      if (n <= 0) break;
      seen.append(buf, n);
    }
    fn();
    // A request of our own marks the end of what fn sent.
    (void)cli({"ECHO", "brenvok-test-end"});
    while (seen.find("brenvok-test-end") == std::string::npos) {
      ssize_t n = read(out, buf, sizeof(buf));
      if (n <= 0) break;
      seen.append(buf, n);
    }
    ::kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    close(out);
    long requests = 0;
    for (size_t at = seen.find(" [0 unix:"); at != std::string::npos;
         at = seen.find(" [0 unix:", at + 1))
      requests++;
    return requests - 1;  // the ECHO
  }

  // A store.conf for a data directory that keeps its store here, under ns.
  std::string store_conf(const std::string &ns,
                         const std::string &extra = "") const {
    return "[store]\nengine=redis\nserver=" + address() + "\nnamespace=" + ns +
           "\n" + extra;
  }

 private:
  bool launch(std::string *why) {
    socket_ = dir_ + "/redis.sock";
    std::vector<std::string> args = {server_program_,
                                     "--port",
                                     "0",
                                     "--unixsocket",
                                     socket_,
                                     "--unixsocketperm",
                                     "700",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--daemonize",
                                     "no",
                                     "--dir",
                                     dir_,
                                     "--logfile",
                                     dir_ + "/redis.log"};
    if (persistent_)
      for (const char *a : {"--appendonly", "yes", "--appendfsync", "always"})
        args.push_back(a);  // the later of two settings holds
    if (!password_.empty()) {
      args.push_back("--requirepass");
      args.push_back(password_);
    }
    std::vector<const char *> argv;
    for (const std::string &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    GPid pid = 0;
    GError *error = nullptr;
    if (!g_spawn_async(nullptr, const_cast<gchar **>(argv.data()), nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD |
                                                G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, &pid, &error)) {
      *why = std::string("redis-server: ") + error->message;
      g_error_free(error);
      return false;
    }
    pid_ = pid;
    for (int i = 0; i < 500; i++) {
      if (cli({"PING"}) == "PONG") return true;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        *why = "redis-server ended at once; see " + dir_ + "/redis.log";
        return false;
      }
      g_usleep(10 * 1000);
    }
    *why = "redis-server did not answer within 5 s";
    stop();
    return false;
  }

  void end(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, sig);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string dir_, socket_, password_;
  std::string server_program_, cli_program_;
  bool persistent_ = false;
  int pid_ = -1;
};

// Whether a missing server fails the test (CI=true) rather than skipping it.
inline bool redis_server_required() {
  const char *ci = getenv("CI");
  return ci != nullptr && strcmp(ci, "true") == 0;
}

// Starts server in a test, or ends the test: a skip, or under CI=true a
// failure.
#define START_REDIS_OR_SKIP(server, ...)                           \
  do {                                                             \
    std::string redis_why_;                                        \
    if (!(server).start(&redis_why_ __VA_OPT__(, ) __VA_ARGS__)) { \
      if (redis_server_required()) FAIL() << redis_why_;           \
      GTEST_SKIP() << redis_why_;                                  \
    }                                                              \
  } while (0)

#endif  // BRENVOK_KVS_REDIS_TESTUTIL_H_
