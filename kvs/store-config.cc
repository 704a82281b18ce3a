/*
 * Turns a data directory's optional store configuration into a StoreConfig, then registers the
 * engine a caller names. Reading fills in defaults first, lets the [store] group override them,
 * and loads the Redis password last, from a separate file. The first problem found ends the read
 * with false and a message in *why, and the config may by then be partly filled. Engine names are
 * compared in lower case throughout.
 */
#include "kvs/store-config.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "kvs/kvs-qdbm.h"
#include "util/fd-io.h"

namespace {

constexpr char kGroup[] = "store";

struct KeyFileFree {
  void operator()(GKeyFile *k) const { g_key_file_free(k); }
};

std::string lower(const std::string &s) {
  char *l = g_ascii_strdown(s.c_str(), -1);
  std::string out = l;
  g_free(l);
  return out;
}

// The first line of a password file, which must be the user's own and
// readable by nobody else.
bool read_password(const std::string &path, std::string *password,
                   std::string *why) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. The checks below
  // use fstat on this descriptor, so they apply to the very file that is read, even if the path is
  // replaced meanwhile.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *why = "password-file " + path + ": " + g_strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // Any group or other bit is refused: 0640 & 077 is 040, while 0600 and 0400 give 0. A file that
  // is not regular skips this test and gets the "cannot be read" message.
  if (ok && ((st.st_mode & 077) != 0 || st.st_uid != geteuid())) {
    *why = "password-file " + path +
           " must belong to this user and have mode 0600 (chmod 600 " + path +
           ")";
    close(fd);
    return false;
  }
  std::string text;
  if (ok) ok = fd_read_all(fd, &text, 4096);
  close(fd);
  if (!ok) {
    *why = "password-file " + path + ": cannot be read";
    return false;
  }
  // Cutting at either character handles both line endings: "abc\r\n" gives "abc". A file that
  // starts with a blank line counts as empty.
  size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  if (text.empty()) {
    *why = "password-file " + path + " is empty";
    return false;
  }
  *password = text;
  return true;
}

}  // namespace

bool xfilter_kvs_read_store_config(const char *dir, StoreConfig *config,
                                   std::string *why) {
  *config = StoreConfig{};
  const char *user = g_get_user_name();
  // Only a default: it is validated after the keys are read, so namespace= can replace a login
  // name that would not pass.
  config->redis.ns = user != nullptr ? user : "";
  config->redis.server = kDefaultRedisServer;
  char *p = g_build_filename(dir, kStoreConfigName, nullptr);
  std::string path = p;
  g_free(p);
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return true;
  config->from_file = true;

  std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
  GError *error = nullptr;
  if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE,
                                 &error)) {
    *why = path + ": " + error->message;
    g_error_free(error);
    return false;
  }
  auto fail = [&](const std::string &text) {
    *why = path + ": " + text;
    return false;
  };
  gsize n_groups = 0;
  gchar **groups = g_key_file_get_groups(file.get(), &n_groups);
  // The name is copied out because the group list is freed before the error is reported.
  std::string stray;
  for (gsize i = 0; i < n_groups; i++)
    if (strcmp(groups[i], kGroup) != 0 && stray.empty()) stray = groups[i];
  g_strfreev(groups);
  if (!stray.empty()) return fail("unknown group [" + stray + "]");

  gsize n_keys = 0;
  // Null when the file has no [store] group, which leaves the defaults in place.
  gchar **keys = g_key_file_get_keys(file.get(), kGroup, &n_keys, nullptr);
  std::string password_file;
  bool ok = true;
  for (gsize i = 0; keys != nullptr && i < n_keys && ok; i++) {
    std::string k = keys[i];
    char *raw = g_key_file_get_string(file.get(), kGroup, keys[i], nullptr);
    // A value GLib cannot decode is handled as an empty one.
    std::string value = raw != nullptr ? raw : "";
    g_free(raw);
    std::string bad;
    if (k == "engine") {
      config->engine = lower(value);
      if (config->engine != "qdbm" && config->engine != "redis")
        bad = "engine must be qdbm or redis, not '" + value + "'";
    } else if (k == "server") {
      std::string reason;
      if (!xfilter_kvs_redis_server_valid(value, &reason))
        bad = "server '" + value + "': " + reason;
      config->redis.server = value;
    } else if (k == "namespace") {
      if (!xfilter_kvs_redis_namespace_valid(value))
        bad = "namespace '" + value +
              "': 1 to 128 printable characters, no blank, brace or colon";
      config->redis.ns = value;
    } else if (k == "password-file") {
      password_file = value;
      if (value.empty()) bad = "password-file is empty";
    } else if (k == "timeout") {
      char *end = nullptr;
      double t = g_ascii_strtod(value.c_str(), &end);
      // "5s" fails because end stops at the s. Writing !(t > 0) rather than t <= 0 also turns away
      // NaN, and 3600 is the largest value accepted.
      if (value.empty() || *end != '\0' || !(t > 0) || t > 3600)
        bad =
            "timeout must be a number of seconds above 0, not '" + value + "'";
      else
        config->redis.timeout = t;
    } else {
      bad = "unknown key '" + k + "' in [store]";
    }
    // Ends the loop instead of returning, so that keys is freed first.
    if (!bad.empty()) ok = fail(bad);
  }
  g_strfreev(keys);
  if (!ok) return false;
  if (!xfilter_kvs_redis_namespace_valid(config->redis.ns))
    return fail("no namespace: the login name cannot be one; set namespace=");
  if (!password_file.empty()) {
    // A relative path is taken from the data directory, not from the process's working directory.
    if (!g_path_is_absolute(password_file.c_str())) {
      char *full = g_build_filename(dir, password_file.c_str(), nullptr);
      password_file = full;
      g_free(full);
    }
    std::string reason;
    if (!read_password(password_file, &config->redis.password, &reason))
      return fail(reason);
  }
  return true;
}

// Stricter than the configuration reader, which accepts engine=redis even when Redis is not
// available.
bool xfilter_kvs_engine_known(const std::string &name) {
  std::string l = lower(name);
  return l == "qdbm" || (l == "redis" && xfilter_kvs_redis_available());
}

// Gives back the chosen engine's registration result, or -1 for any other name.
int xfilter_kvs_use_engine(const std::string &name, const StoreConfig &config) {
  std::string l = lower(name);
  if (l == "qdbm") return xfilter_kvs_qdbm_register();
  if (l == "redis") return xfilter_kvs_redis_register(config.redis);
  return -1;
}
