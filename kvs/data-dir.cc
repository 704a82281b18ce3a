#include "kvs/data-dir.h"

#include <glib.h>
#include <glib/gstdio.h>

#include "util/lib-dirs.h"
#include "util/owned.h"

namespace {

constexpr int kPrivateMode = 0700;

// The user data directory (~/.local/share by default) may not exist yet on
// a fresh account; the data directory is made inside it.
void make_parent_dirs(const char *path) {
  GCharPtr parent(g_path_get_dirname(path));
  if (!is_directory(parent.get()))
    g_mkdir_with_parents(parent.get(), kPrivateMode);
}

char *data_dir = nullptr;

}  // namespace

const char *xfilter_utils_get_data_dir(void) {
  if (data_dir == nullptr)
    data_dir = g_build_filename(get_user_data_dir(), "Brenvok", nullptr);
  return data_dir;
}

void xfilter_utils_reset_data_dir(void) {
  g_free(data_dir);
  data_dir = nullptr;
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
  // A tmp directory that cannot be made is no failure here: the first
  // message that needs a temporary file reports it.
  use_settings_dir(path);
  return 0;
}
