#include "kvs/data-dir.h"

#include <glib.h>
#include <glib/gstdio.h>

#include "util/lib-dirs.h"

namespace {

constexpr int kPrivateMode = 0700;

// The user data directory (~/.local/share by default) may not exist yet on
// a fresh account; the data directory is made inside it.
void make_parent_dirs(const char *path) {
  char *parent = g_path_get_dirname(path);
  if (!is_directory(parent)) g_mkdir_with_parents(parent, kPrivateMode);
  g_free(parent);
}

}  // namespace

const char *xfilter_utils_get_data_dir(void) {
  static char *data_dir =
      g_build_filename(get_user_data_dir(), "Brenvok", nullptr);
  return data_dir;
}

int xfilter_utils_make_dir(const char *path) {
  if (is_directory(path)) return 0;
  if (g_mkdir(path, kPrivateMode) == 0) return 0;
  // Another run may have made it between the test and the mkdir: two first
  // runs at once must both go on, or the later one would lose its temporary
  // directory and with it every message body.
  return is_directory(path) ? 0 : -1;
}

int xfilter_utils_prepare_data_dir(const char *path) {
  make_parent_dirs(path);
  if (xfilter_utils_make_dir(path) != 0) return -1;
  set_settings_dir(path);
  if (const char *tmp = get_temp_dir()) xfilter_utils_make_dir(tmp);
  return 0;
}
