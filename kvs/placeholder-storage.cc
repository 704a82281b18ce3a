// Stand-ins for the storage engine and the data directory's preparation,
// until the store lands.
#include <glib.h>
#include <glib/gstdio.h>

#include "kvs/data-dir.h"
#include "kvs/kvs-qdbm.h"

int xfilter_kvs_qdbm_register(void) { return 0; }

const char *xfilter_utils_get_data_dir(void) {
  static char *data_dir =
      g_build_filename(g_get_user_data_dir(), "Brenvok", nullptr);
  return data_dir;
}

int xfilter_utils_make_dir(const char *path) {
  if (g_file_test(path, G_FILE_TEST_IS_DIR)) return 0;
  return g_mkdir(path, 0700);
}

int xfilter_utils_prepare_data_dir(const char *path) {
  return xfilter_utils_make_dir(path);
}
