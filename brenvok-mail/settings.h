// The settings files of brenvok-mail: defaults for the options of its
// commands, read with GLib's key files.
//
// A system file (/etc/brenvok/brenvok-mail.conf) and then the user's
// ($XDG_CONFIG_HOME/brenvok/brenvok-mail.conf) are read; a key the user's
// file sets wins over the system's, and an option on the command line over
// both. The group [global] holds the options every command shares (data
// directory, lock timeout, engine, scoring method and its parameters, log
// target); a group named after a command holds any option of that command
// that takes a value (or a flag, as true or false), by its long name:
//
//   [global]
//   method = fisher
//   [filter]
//   timeout = 5
//   log = stderr
#ifndef BRENVOK_MAIL_SETTINGS_H_
#define BRENVOK_MAIL_SETTINGS_H_

#include <string>
#include <vector>

// One key of a settings file, as read.
struct Setting {
  std::string group;
  std::string key;
  std::string value;
  std::string file;
  int line = 0;

  // "FILE:LINE", for messages.
  std::string where() const;
};

// The settings of the whole system, wherever the program is installed.
inline constexpr char kSystemSettingsFile[] = "/etc/brenvok/brenvok-mail.conf";

// The group of the options every command shares.
inline constexpr char kGlobalSettingsGroup[] = "global";

// The files read, system first: each exists or is absent. The system file
// is the one $BRENVOK_MAIL_SYSTEM_CONFIG names, else kSystemSettingsFile; the
// user file the one --config=FILE names, else $XDG_CONFIG_HOME's; --no-config
// reads neither.
struct SettingsFiles {
  std::string system;
  std::string user;
  bool none = false;
};

// The settings files to read for a command line (the program's whole argv):
// --config=FILE and --no-config are found wherever they stand, before the
// rest is parsed, so that the files come before every option.
SettingsFiles settings_files_for(int argc, char **argv);

class Settings {
 public:
  // Reads the files (an absent one is no error). False, with *error saying
  // where and what ("FILE:LINE: ..."), for a file that cannot be read, a
  // line that is no group, key or comment, a group that is no command, a
  // [global] key that no command shares, or a key that no settings file may
  // hold. commands: the names of the commands, for the groups.
  bool load(const SettingsFiles &files,
            const std::vector<std::string> &commands, std::string *error);

  // The settings for command: the [global] ones, then the command's own;
  // each key once, the last file's (a key in both groups of one file: the
  // command's), in the order of the files.
  std::vector<Setting> for_command(const std::string &command) const;

  // Every setting read, in the order of the files.
  const std::vector<Setting> &all() const { return all_; }

  // The files as given, and which of them were read.
  const SettingsFiles &files() const { return files_; }
  bool was_read(const std::string &file) const;

 private:
  bool load_file(const std::string &path,
                 const std::vector<std::string> &commands, std::string *error);

  SettingsFiles files_;
  std::vector<std::string> read_;
  std::vector<Setting> all_;
};

// Whether key may stand in the [global] group.
bool settings_global_key(const std::string &key);

// Whether an option (its long name) may be set in a settings file at all:
// not those that say which messages a command acts on or what it does to
// them (--junk, --clean, --unlearn, --merge, --replace...).
bool settings_key_allowed(const std::string &key);

#endif  // BRENVOK_MAIL_SETTINGS_H_
