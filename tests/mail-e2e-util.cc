#include "tests/mail-e2e-util.h"

#include <depot.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace {

std::string samples_dir() {
  return std::string(BRENVOK_SOURCE_DIR) + "/samples";
}

}  // namespace

std::vector<std::string> eml_files_in(const std::string &dir) {
  std::vector<std::string> files;
  GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
  if (d == nullptr) return files;
  while (const char *name = g_dir_read_name(d))
    if (g_str_has_suffix(name, ".eml")) files.push_back(dir + "/" + name);
  g_dir_close(d);
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> fixture_messages() {
  std::vector<std::string> all = eml_files_in(fixture("mail"));
  for (const std::string &f : eml_files_in(samples_dir())) all.push_back(f);
  return all;
}

bool train_with_brenvok(const DataHome &home) {
  std::vector<std::string> junk = {"-j"}, clean = {"-c"};
  for (const std::string &f : eml_files_in(samples_dir())) {
    if (f.find("/junk-") != std::string::npos) junk.push_back(f);
    if (f.find("/clean-") != std::string::npos) clean.push_back(f);
  }
  for (const std::string &f : eml_files_in(fixture("mail"))) clean.push_back(f);
  return home.run(junk).status == 0 && home.run(clean).status == 0;
}

std::string write_message(const DataHome &home, const std::string &name,
                          const std::string &bytes) {
  std::string path = home.path() + "/" + name;
  g_file_set_contents(path.c_str(), bytes.data(),
                      static_cast<gssize>(bytes.size()), nullptr);
  return path;
}

BrenvokVerdict brenvok_verdict(const DataHome &home, const std::string &bytes) {
  std::string path = write_message(home, "brenvok-input.eml", bytes);
  RunOutput r = home.run({path});
  static const struct {
    const char *text, *verdict;
  } kLines[] = {{": This is a junk mail (prob: ", "junk"},
                {": This is a clean mail (prob: ", "clean"},
                {": This mail could not be classified (prob: ", "uncertain"}};
  // The verdict comes from the printed sentence, not the exit status. Output containing ": This is
  // a junk mail (prob: 0.987654)" gives {"junk", "0.987654"}, the number ending at the next ')'.
  for (const auto &line : kLines) {
    size_t at = r.out.find(line.text);
    if (at == std::string::npos) continue;
    size_t from = at + strlen(line.text);
    return {line.verdict, r.out.substr(from, r.out.find(')', from) - from)};
  }
  return {"error", ""};
}

LockHolder::LockHolder(const DataHome &home) : home_(home) {
  // A writer that keeps both databases open, as a learner in the middle of
  // a batch does (a learner lets go of them between batches).
  int pid = home.start_other(HOLD_STORE_LOCK_PROGRAM, {home.data_dir()});
  std::string junk = home.data_dir() + "/junk.db";
  for (int tries = 0; tries < 2000; tries++) {
    DEPOT *depot = dpopen(junk.c_str(), DP_OREADER | DP_OLCKNB, 0);
    if (depot == nullptr && dpecode == DP_ELOCK) {
      pid_ = pid;
      return;
    }
    if (depot != nullptr) dpclose(depot);
    usleep(5000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

LockHolder::~LockHolder() {
  // SIGTERM makes it close the databases and end.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    home_.finish(pid_);
  }
}

bool databases_open_cleanly(const std::string &dir) {
  for (const char *name : {"/junk.db", "/clean.db"}) {
    std::string path = dir + name;
    // This open waits for a lock, so a learner on the same databases has to be finished first.
    DEPOT *depot = dpopen(path.c_str(), DP_OREADER, 0);
    if (depot == nullptr) return false;
    bool ok = !dpfatalerror(depot);
    dpclose(depot);
    if (!ok) return false;
  }
  return true;
}
