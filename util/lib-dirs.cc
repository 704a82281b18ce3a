#include "util/lib-dirs.h"

#include <glib.h>
#include <glib/gstdio.h>

#include "util/owned.h"

namespace {

constexpr int kPrivateMode = 0700;

char *program_dir = nullptr;
char *settings_dir = nullptr;
char *home_dir = nullptr;
char *user_data_dir = nullptr;
char *temp_dir = nullptr;

// The directory of the running executable, or NULL when the system does not
// tell (no /proc).
char *executable_dir() {
  GCharPtr exe(g_file_read_link("/proc/self/exe", nullptr));
  if (exe == nullptr) return nullptr;
  return g_path_get_dirname(exe.get());
}

void forget(char **dir) {
  g_free(*dir);
  *dir = nullptr;
}

}  // namespace

void init_program_dir(void) {
  if (program_dir != nullptr) return;
  program_dir = executable_dir();
  if (program_dir == nullptr) program_dir = g_get_current_dir();
}

const char *get_program_dir(void) {
  init_program_dir();
  return program_dir;
}

void set_settings_dir(const char *path) {
  forget(&settings_dir);
  if (path == nullptr) return;
  if (g_path_is_absolute(path)) {
    settings_dir = g_strdup(path);
  } else {
    settings_dir = g_build_filename(get_program_dir(), path, nullptr);
  }
}

const char *get_settings_dir(void) {
  if (settings_dir == nullptr)
    settings_dir = g_build_filename(get_user_data_dir(), "Marlwick", nullptr);
  return settings_dir;
}

const char *get_user_data_dir(void) {
  // Only an absolute XDG_DATA_HOME counts: a relative one would put the data
  // wherever the program happens to be started.
  if (user_data_dir == nullptr) {
    const char *env = g_getenv("XDG_DATA_HOME");
    user_data_dir =
        env != nullptr && g_path_is_absolute(env)
            ? g_strdup(env)
            : g_build_filename(get_user_home_dir(), ".local", "share", nullptr);
  }
  return user_data_dir;
}

const char *get_user_home_dir(void) {
  if (home_dir == nullptr) {
    // $HOME first, as GLib itself prefers it; read here rather than through
    // GLib's own cache, so that a reset takes a new value too.
    const char *home = g_getenv("HOME");
    if (home == nullptr || *home == '\0') home = g_get_home_dir();
    home_dir = g_strdup(home != nullptr && *home != '\0' ? home : "/");
  }
  return home_dir;
}

const char *get_temp_dir(void) {
  if (temp_dir == nullptr)
    temp_dir = g_build_filename(get_settings_dir(), "tmp", nullptr);
  return temp_dir;
}

int use_settings_dir(const char *path) {
  if (path == nullptr) return -1;
  set_settings_dir(path);
  const char *tmp = get_temp_dir();
  if (is_directory(tmp)) return 0;
  return g_mkdir(tmp, kPrivateMode) == 0 ? 0 : -1;
}

void lib_dirs_reset(void) {
  forget(&program_dir);
  forget(&settings_dir);
  forget(&home_dir);
  forget(&user_data_dir);
  forget(&temp_dir);
}

bool is_directory(const char *path) {
  return path != nullptr && g_file_test(path, G_FILE_TEST_IS_DIR);
}

int rename_file(const char *from, const char *to) { return g_rename(from, to); }
