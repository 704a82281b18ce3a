#include "brenvok-mail/settings.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "util/owned.h"

namespace {

// The options every command shares, and those of scoring and logging,
// which the commands that have them share.
const char *const kGlobalKeys[] = {
    "data-dir", "lock-timeout", "engine",       "quiet",
    "verbose",  "method",       "robs",         "robx",
    "min-dev",  "junk-cutoff",  "clean-cutoff", "log",
};

// Options that say which messages a command acts on or what it does to
// them: a settings file that held one would change what every run does.
const char *const kRefusedKeys[] = {
    "junk",          "clean",  "unlearn",   "force", "merge",
    "replace",       "config", "no-config", "help",  "version",
    "list-commands", "output", "format",
};

struct KeyLine {
  std::string group;
  std::string key;
  int line;
};

std::string trimmed(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && g_ascii_isspace(text[begin])) begin++;
  while (end > begin && g_ascii_isspace(text[end - 1])) end--;
  return std::string(text.substr(begin, end - begin));
}

// Where each group and key of a key file stands, line by line, as GLib
// reads it: blank lines and lines starting with '#' are skipped, "[NAME]"
// opens a group, "KEY=VALUE" sets a key of the group open. False, with
// *bad the number of the first line that is none of these.
bool scan_lines(std::string_view text, std::vector<KeyLine> *keys,
                std::vector<std::pair<std::string, int>> *groups, int *bad) {
  std::string group;
  int number = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    number++;
    std::string content = trimmed(line);
    if (content.empty() || content[0] == '#') continue;
    if (content[0] == '[') {
      if (content.back() != ']' || content.size() < 3) {
        *bad = number;
        return false;
      }
      group = content.substr(1, content.size() - 2);
      groups->push_back({group, number});
      continue;
    }
    size_t equals = content.find('=');
    if (equals == std::string::npos || group.empty() ||
        trimmed(content.substr(0, equals)).empty()) {
      *bad = number;
      return false;
    }
    keys->push_back({group, trimmed(content.substr(0, equals)), number});
  }
  return true;
}

bool in(const char *const *list, size_t size, const std::string &key) {
  for (size_t i = 0; i < size; i++)
    if (key == list[i]) return true;
  return false;
}

// The value of an option that is given once at most: a word without
// newlines.
bool single_line(const std::string &value) {
  return value.find('\n') == std::string::npos &&
         value.find('\r') == std::string::npos;
}

}  // namespace

std::string Setting::where() const { return file + ":" + std::to_string(line); }

bool settings_global_key(const std::string &key) {
  return in(kGlobalKeys, std::size(kGlobalKeys), key);
}

bool settings_key_allowed(const std::string &key) {
  return !in(kRefusedKeys, std::size(kRefusedKeys), key);
}

SettingsFiles settings_files_for(int argc, char **argv) {
  SettingsFiles files;
  const char *system = g_getenv("BRENVOK_MAIL_SYSTEM_CONFIG");
  files.system =
      system != nullptr && *system != '\0' ? system : kSystemSettingsFile;
  GCharPtr user(g_build_filename(g_get_user_config_dir(), "brenvok",
                                 "brenvok-mail.conf", nullptr));
  files.user = user.get();
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (strcmp(a, "--") == 0) break;
    if (strcmp(a, "--no-config") == 0) {
      files.none = true;
    } else if (strncmp(a, "--config=", 9) == 0) {
      files.user = a + 9;
    } else if (strcmp(a, "--config") == 0 && i + 1 < argc) {
      files.user = argv[++i];
    }
  }
  if (files.none) files.system.clear(), files.user.clear();
  return files;
}

bool Settings::was_read(const std::string &file) const {
  return std::find(read_.begin(), read_.end(), file) != read_.end();
}

bool Settings::load(const SettingsFiles &files,
                    const std::vector<std::string> &commands,
                    std::string *error) {
  files_ = files;
  for (const std::string *path : {&files.system, &files.user})
    if (!path->empty() && !load_file(*path, commands, error)) return false;
  return true;
}

bool Settings::load_file(const std::string &path,
                         const std::vector<std::string> &commands,
                         std::string *error) {
  gchar *contents = nullptr;
  gsize length = 0;
  GError *gerror = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, &length, &gerror)) {
    // A file in a directory this user may not enter (a HOME that is
    // another user's) is none of this user's settings; one it may see but
    // not read is an error.
    GStatBuf st;
    bool absent = g_error_matches(gerror, G_FILE_ERROR, G_FILE_ERROR_NOENT) ||
                  (g_stat(path.c_str(), &st) != 0 && errno == EACCES);
    if (!absent) *error = path + ": " + gerror->message;
    g_error_free(gerror);
    return absent;
  }
  GCharPtr owned(contents);
  std::string_view text(contents, length);
  std::vector<KeyLine> keys;
  std::vector<std::pair<std::string, int>> groups;
  int bad = 0;
  if (!scan_lines(text, &keys, &groups, &bad)) {
    *error = path + ":" + std::to_string(bad) +
             ": not a [group], a KEY = VALUE line or a # comment";
    return false;
  }
  for (const auto &[group, line] : groups) {
    if (group == kGlobalSettingsGroup ||
        std::find(commands.begin(), commands.end(), group) != commands.end())
      continue;
    *error = path + ":" + std::to_string(line) + ": [" + group +
             "] is not a group of settings (global or a command's name)";
    return false;
  }
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(),
                                                             g_key_file_free);
  if (!g_key_file_load_from_data(file.get(), contents, length, G_KEY_FILE_NONE,
                                 &gerror)) {
    *error = path + ": " + gerror->message;
    g_error_free(gerror);
    return false;
  }
  // A key set twice in a group counts where it was set last, as GLib reads.
  std::map<std::pair<std::string, std::string>, int> last;
  for (const KeyLine &k : keys) last[{k.group, k.key}] = k.line;
  for (const KeyLine &k : keys) {
    if (last[{k.group, k.key}] != k.line) continue;
    std::string where = path + ":" + std::to_string(k.line) + ": ";
    if (!settings_key_allowed(k.key)) {
      *error = where + "'" + k.key + "' cannot be set in a settings file";
      return false;
    }
    if (k.group == kGlobalSettingsGroup && !settings_global_key(k.key)) {
      *error = where + "'" + k.key +
               "' is not a setting of [global]: put it in the group of "
               "the command that has it";
      return false;
    }
    GCharPtr value(g_key_file_get_string(file.get(), k.group.c_str(),
                                         k.key.c_str(), &gerror));
    if (value == nullptr) {
      *error = where + gerror->message;
      g_error_free(gerror);
      return false;
    }
    if (!single_line(value.get())) {
      *error = where + "'" + k.key + "' takes one line";
      return false;
    }
    all_.push_back({k.group, k.key, value.get(), path, k.line});
  }
  read_.push_back(path);
  return true;
}

std::vector<Setting> Settings::for_command(const std::string &command) const {
  std::vector<Setting> out;
  auto put = [&out](const Setting &s) {
    for (Setting &o : out)
      if (o.key == s.key) {
        o = s;
        return;
      }
    out.push_back(s);
  };
  for (const std::string &file : read_) {
    for (const Setting &s : all_)
      if (s.file == file && s.group == kGlobalSettingsGroup) put(s);
    for (const Setting &s : all_)
      if (s.file == file && s.group == command) put(s);
  }
  return out;
}
