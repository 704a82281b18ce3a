/*
 * Runs the built programs as child processes on a throwaway data home and gathers their output
 * with the exit status or signal. The start functions fork a child, send its output to files named
 * after its pid and return at once, so several can run side by side; finish() then waits and
 * collects. run_with() spawns through GLib instead and returns when the program has ended. Both
 * ways share the environment from program_environ() and the user in uid_ and gid_, which
 * run_unprivileged() changes.
 */
#include "tests/e2e-util.h"

#include <fcntl.h>
#include <ftw.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "util/testutil.h"

DataHome::DataHome() {
  std::string tmpl = g_get_tmp_dir() + std::string("/brenvok-e2e-XXXXXX");
  // Fills in the XXXXXX within tmpl itself and returns that same buffer, so path_ takes a copy. On
  // failure path_ stays empty, and the destructor then removes nothing.
  char *made = g_mkdtemp(tmpl.data());
  path_ = made != nullptr ? made : "";
}

DataHome::~DataHome() {
  if (!path_.empty()) ScopedTempDir::remove_tree(path_);
}

namespace {

// The pointers borrow from args and program, which must outlive the result. The closing null is
// what exec needs to find the end.
std::vector<char *> program_argv(const std::vector<std::string> &args,
                                 const char *program = BRENVOK_PROGRAM) {
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program));
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The caller frees the result with g_strfreev(). Each g_environ_setenv() may move the array, so
// its return value has to replace envp.
char **program_environ(const std::string &data_home) {
  char **envp = g_get_environ();
  envp = g_environ_setenv(envp, "XDG_DATA_HOME", data_home.c_str(), TRUE);
  // The settings files: none unless a test writes them there.
  std::string config_home = data_home + "/config";
  std::string system_settings = data_home + "/system-settings.conf";
  envp = g_environ_setenv(envp, "XDG_CONFIG_HOME", config_home.c_str(), TRUE);
  envp = g_environ_setenv(envp, "BRENVOK_MAIL_SYSTEM_CONFIG",
                          system_settings.c_str(), TRUE);
  // Sanitizer reports must fail the run, never scroll by unnoticed.
  envp = g_environ_setenv(envp, "ASAN_OPTIONS", "abort_on_error=0:exitcode=86",
                          FALSE);
  // FALSE lets sanitizer options already set in the test run's environment win over these.
  envp = g_environ_setenv(envp, "UBSAN_OPTIONS", "halt_on_error=1:exitcode=87",
                          FALSE);
  return envp;
}

// Sets one of the two fields and leaves the other at its default: an exit with 64 gives status 64,
// a death by SIGTERM gives that signal.
void decode_wait_status(int wait_status, RunOutput *output) {
  if (WIFEXITED(wait_status)) {
    output->status = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    output->signal = WTERMSIG(wait_status);
  }
}

}  // namespace

namespace {

// The user a child runs as (-1: the parent's).
struct RunAs {
  int uid = -1, gid = -1;
};

// In a child before its exec: becomes the user of run_as; false when that
// fails.
bool become(const RunAs &run_as) {
  if (run_as.uid < 0) return true;
  // The order matters: groups and gid have to change while the process is still root, since after
  // setuid() it no longer has the right to.
  return setgroups(0, nullptr) == 0 && setgid(run_as.gid) == 0 &&
         setuid(run_as.uid) == 0;
}

void become_in_spawned_child(gpointer data) {
  if (!become(*static_cast<const RunAs *>(data))) _exit(125);
}

// Starts program with args in a child whose standard input is read from
// stdin_path and whose output goes to the data home's .stdout and .stderr.
int start_program(const std::string &home, const char *program,
                  const std::vector<std::string> &args,
                  const std::string &stdin_path, const RunAs &run_as) {
  std::vector<char *> argv = program_argv(args, program);
  char **envp = program_environ(home);
  // Empties the stdio buffers first, so that the child does not inherit a copy of pending output.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Named after the process, so that runs side by side keep theirs apart.
    std::string out = home + "/.stdout-" + std::to_string(getpid());
    std::string err = home + "/.stderr-" + std::to_string(getpid());
    // The files are opened before the change of user, so the parent's rights apply and the program
    // needs no access of its own to them.
    int in_fd = open(stdin_path.c_str(), O_RDONLY);
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (!become(run_as)) _exit(125);
    execve(argv[0], argv.data(), envp);
    // Reached only when execve() fails; 126 tells this apart from 125, a failed change of user.
    _exit(126);
  }
  g_strfreev(envp);
  return pid;
}

}  // namespace

// Returns the child's pid without waiting. finish() has to follow, to reap the child and to read
// and remove its output files.
int DataHome::start(const std::vector<std::string> &args) const {
  return start_program(path_, BRENVOK_PROGRAM, args, "/dev/null", {uid_, gid_});
}

int DataHome::start_other(const char *program,
                          const std::vector<std::string> &args) const {
  return start_program(path_, program, args, "/dev/null", {uid_, gid_});
}

int DataHome::start_mail(const std::vector<std::string> &args,
                         const std::string &stdin_path) const {
  return start_program(path_, BRENVOK_MAIL_PROGRAM, args, stdin_path,
                       {uid_, gid_});
}

// Makes later runs of this home use an unprivileged user; when the tests are not root there is
// nothing to do. Only files present now change owner, so what the parent adds afterwards remains
// root's.
bool DataHome::run_unprivileged() {
  if (geteuid() != 0) return true;
  const struct passwd *nobody = getpwnam("nobody");
  // nftw passes no data to its function: the user is kept here.
  static RunAs user;
  user = {nobody != nullptr ? static_cast<int>(nobody->pw_uid) : 65534,
          nobody != nullptr ? static_cast<int>(nobody->pw_gid) : 65534};
  if (user.uid == 0) return false;
  // nftw takes a plain function pointer, so the lambda can capture nothing. lchown and FTW_PHYS
  // act on links themselves, which keeps files outside the home untouched; a nonzero return ends
  // the walk.
  auto give = [](const char *path, const struct stat *, int,
                 struct FTW *) -> int {
    return lchown(path, user.uid, user.gid) == 0 ? 0 : -1;
  };
  if (nftw(path_.c_str(), give, 16, FTW_PHYS) != 0) return false;
  // Set before the probe because run_mail() reads them; a failed probe puts them back to the
  // parent's user.
  uid_ = user.uid;
  gid_ = user.gid;
  // Whether the user can run at all: the programs and the home must be
  // within its reach.
  RunOutput probe = run_mail({"--version"});
  if (probe.status != 0) {
    uid_ = gid_ = -1;
    return false;
  }
  return true;
}

RunOutput DataHome::run_mail(const std::vector<std::string> &args,
                             const std::string &input) const {
  // Shared by all homes, so each call gets an input file name of its own.
  static int runs = 0;
  std::string in = path_ + "/.stdin-" + std::to_string(runs++);
  g_file_set_contents(in.c_str(), input.data(),
                      static_cast<gssize>(input.size()), nullptr);
  RunOutput output = finish(start_mail(args, in));
  g_unlink(in.c_str());
  return output;
}

RunOutput DataHome::finish(int pid) const {
  RunOutput output;
  int wait_status = 0;
  // Waiting comes first, as the files are complete only once the child has ended. Its pid survives
  // exec, so the names match those chosen in start_program().
  if (waitpid(pid, &wait_status, 0) == pid)
    decode_wait_status(wait_status, &output);
  std::string out = path_ + "/.stdout-" + std::to_string(pid);
  std::string err = path_ + "/.stderr-" + std::to_string(pid);
  output.out = read_file(out);
  output.err = read_file(err);
  g_unlink(out.c_str());
  g_unlink(err.c_str());
  return output;
}

RunOutput DataHome::run(const std::vector<std::string> &args) const {
  return run_with(args, {});
}

RunOutput DataHome::run_with(
    const std::vector<std::string> &args,
    const std::vector<std::pair<std::string, std::string>> &env,
    const std::string &cwd) const {
  std::vector<char *> argv = program_argv(args);
  char **envp = program_environ(path_);
  // Applied last and overwriting, so a test can replace the defaults too, such as XDG_CONFIG_HOME.
  for (const auto &[name, value] : env)
    envp = g_environ_setenv(envp, name.c_str(), value.c_str(), TRUE);

  RunOutput output;
  char *out = nullptr;
  char *err = nullptr;
  int wait_status = 0;
  GError *error = nullptr;
  RunAs run_as = {uid_, gid_};
  // True means the program was started, whatever its exit status; otherwise err carries GLib's
  // message. An empty cwd keeps the parent's directory.
  if (g_spawn_sync(cwd.empty() ? nullptr : cwd.c_str(), argv.data(), envp,
                   G_SPAWN_DEFAULT, become_in_spawned_child, &run_as, &out,
                   &err, &wait_status, &error)) {
    output.out = out;
    output.err = err;
    decode_wait_status(wait_status, &output);
  } else {
    output.err = error->message;
    g_error_free(error);
  }
  g_free(out);
  g_free(err);
  g_strfreev(envp);
  return output;
}

std::string fixture(const std::string &name) {
  return std::string(BRENVOK_TEST_DATA) + "/" + name;
}
