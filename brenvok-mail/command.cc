/*
 * Takes a command from its arguments to an open store and an exit status. Invocation::parse()
 * resets the global options, turns the settings files' values into arguments, puts them ahead of
 * the command line's and has GLib parse the whole at once. The settings used stay in applied_, so
 * that a later usage error can be blamed on the file that caused it. The store is opened with the
 * directory and timeout found this way, so parse() must come first. Store failures become sysexits
 * codes in one place, exit_status_of().
 */
#include "brenvok-mail/command.h"

#include <sysexits.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "brenvok-mail/log.h"
#include "kvs/data-dir.h"
#include "kvs/store-config.h"
#include "util/owned.h"
#include "util/termination.h"

namespace {

gboolean set_data_dir(const gchar *, const gchar *value, gpointer data,
                      GError **error) {
  if (value == nullptr || *value == '\0') {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "--data-dir needs a directory");
    return FALSE;
  }
  // Relative to the current directory, wherever the mail library's own
  // directories are taken from later.
  GCharPtr absolute(g_canonicalize_filename(value, nullptr));
  // data is the GlobalOptions pointer that global_option_group() gave the group; GLib passes it to
  // each callback of that group.
  static_cast<GlobalOptions *>(data)->data_dir = absolute.get();
  return TRUE;
}

gboolean set_quiet(const gchar *, const gchar *, gpointer data, GError **) {
  static_cast<GlobalOptions *>(data)->quiet = true;
  return TRUE;
}

gboolean set_verbose(const gchar *, const gchar *, gpointer data, GError **) {
  static_cast<GlobalOptions *>(data)->verbose = true;
  return TRUE;
}

gboolean set_lock_timeout(const gchar *, const gchar *value, gpointer data,
                          GError **error) {
  char *end = nullptr;
  double seconds = g_ascii_strtod(value, &end);
  // Refuses an empty text (end == value) and trailing characters, as in "5s". Written as !(seconds
  // >= 0) so that NaN, for which every comparison is false, is refused along with negative
  // numbers.
  if (end == value || *end != '\0' || !(seconds >= 0) || seconds > 1e6) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "--lock-timeout needs a number of seconds, not '%s'", value);
    return FALSE;
  }
  static_cast<GlobalOptions *>(data)->lock_timeout = seconds;
  return TRUE;
}

gboolean set_engine(const gchar *, const gchar *value, gpointer,
                    GError **error) {
  if (!xfilter_kvs_engine_known(value)) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "--engine: '%s' is not an engine of this build (%s)", value,
                xfilter_kvs_redis_available() ? "qdbm, redis" : "qdbm");
    return FALSE;
  }
  // The engine is kept outside GlobalOptions, which is why parse() resets it with a call of its
  // own.
  store_set_engine(value);
  return TRUE;
}

// --config and --no-config are read before the command line is parsed
// (settings_files_for()); here they are only accepted.
gboolean accept_setting_file(const gchar *name, const gchar *value, gpointer,
                             GError **error) {
  if (strcmp(name, "--config") == 0 && (value == nullptr || *value == '\0')) {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "--config needs a file");
    return FALSE;
  }
  return TRUE;
}

// GLib's option parser wants non-const callbacks stored as data pointers.
gpointer callback(GOptionArgFunc func) {
  return reinterpret_cast<gpointer>(func);
}

const GOptionEntry *global_entries() {
  // GLib and apply_settings() share this table, so an option added here can also be named in a
  // settings file by its long name.
  static const GOptionEntry kEntries[] = {
      {"data-dir", 'D', 0, G_OPTION_ARG_CALLBACK, callback(set_data_dir),
       "Keep the databases in DIR (default: brenvok's data directory)", "DIR"},
      {"quiet", 'q', G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK,
       callback(set_quiet), "Print no progress line and no summary", nullptr},
      {"verbose", 'v', G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK,
       callback(set_verbose), "Print a line for every message handled",
       nullptr},
      {"lock-timeout", 0, 0, G_OPTION_ARG_CALLBACK, callback(set_lock_timeout),
       "Wait at most SECS for the databases' lock", "SECS"},
      {"engine", 'E', 0, G_OPTION_ARG_CALLBACK, callback(set_engine),
       "Keep the store with ENGINE, qdbm or redis (default: as the data "
       "directory's store.conf says, else qdbm)",
       "ENGINE"},
      {"config", 0, 0, G_OPTION_ARG_CALLBACK, callback(accept_setting_file),
       "Read the settings from FILE instead of the user's "
       "brenvok-mail.conf (the system's is read first)",
       "FILE"},
      {"no-config", 0, G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK,
       callback(accept_setting_file), "Read no settings file", nullptr},
      kOptionEnd,
  };
  return kEntries;
}

}  // namespace

GOptionGroup *global_option_group(GlobalOptions *global) {
  GOptionGroup *group = g_option_group_new(
      "global", "Global options:", "Show the global options", global, nullptr);
  g_option_group_add_entries(group, global_entries());
  return group;
}

int Invocation::settings_error(const std::string &text) const {
  fprintf(stderr, "brenvok-mail: %s\n", text.c_str());
  return EX_CONFIG;
}

// Returns the applied setting whose option is named earliest in text, or null. With both merge and
// replace set from a file, "give --merge or --replace, not both" finds merge.
const Setting *Invocation::setting_named_in(const std::string &text) const {
  const Setting *found = nullptr;
  size_t found_at = std::string::npos;
  for (const Setting &s : applied_) {
    std::string option = "--" + s.key;
    for (size_t at = text.find(option); at != std::string::npos;
         at = text.find(option, at + 1)) {
      // The option must end here: the key "max" must not match inside "--max-count". The search
      // then goes on behind this place.
      size_t after = at + option.size();
      if (after < text.size() &&
          (g_ascii_isalnum(text[after]) || text[after] == '-'))
        continue;
      if (at < found_at) found = &s, found_at = at;
      break;
    }
  }
  return found;
}

// An option that came from a settings file is reported with its place there and EX_CONFIG, since
// the usage hint would not help a user who never typed it.
int Invocation::usage_error(const std::string &text) const {
  if (const Setting *s = setting_named_in(text))
    return settings_error(s->where() + ": " + text);
  fprintf(stderr, "brenvok-mail %s: %s\nTry 'brenvok-mail %s --help'.\n",
          command_->name, text.c_str(), command_->name);
  return EX_USAGE;
}

namespace {

const GOptionEntry *entry_named(const GOptionEntry *entries,
                                const std::string &name) {
  // The list ends at the entry without a long name; a null list, from a command without options,
  // finds nothing.
  for (const GOptionEntry *e = entries; e != nullptr && e->long_name != nullptr;
       e++)
    if (name == e->long_name) return e;
  return nullptr;
}

bool takes_no_value(const GOptionEntry &e) {
  return e.arg == G_OPTION_ARG_NONE ||
         (e.arg == G_OPTION_ARG_CALLBACK && (e.flags & G_OPTION_FLAG_NO_ARG));
}

// Whether the command line (its options before any "--") gives the option.
bool given_on_command_line(const GOptionEntry &e, int argc, char **argv) {
  std::string long_form = std::string("--") + e.long_name;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--") break;
    if (a == long_form || a.starts_with(long_form + "=")) return true;
    // Short options can be joined, so the letter is looked for in the whole argument: "-qv" gives
    // both q and v.
    if (e.short_name != 0 && a.size() > 1 && a[0] == '-' && a[1] != '-' &&
        a.find(e.short_name) != std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace

int Invocation::apply_settings(const GOptionEntry *entries,
                               std::vector<std::string> *arguments) {
  // Cleared first, so that an error in this parse is not blamed on a setting used by an earlier
  // one.
  applied_.clear();
  if (!settings_error_.empty()) return settings_error(settings_error_);
  if (settings_ == nullptr) return 0;
  for (const Setting &s : settings_->for_command(command_->name)) {
    // The command's own entries are searched before the global ones, so its option wins where both
    // have the same name.
    const GOptionEntry *e = entry_named(entries, s.key);
    if (e == nullptr) e = entry_named(global_entries(), s.key);
    if (e == nullptr) {
      // The global group serves all commands, so a key this one does not know is passed over; in
      // the command's own group it is an error.
      if (s.group == kGlobalSettingsGroup) continue;  // another command's
      return settings_error(s.where() + ": '" + s.key +
                            "' is not an option of " + command_->name);
    }
    // GLib collects the values of an array option, so one from the command line would be added to
    // the file's and not replace it.
    if (e->arg == G_OPTION_ARG_STRING_ARRAY ||
        e->arg == G_OPTION_ARG_FILENAME_ARRAY)
      return settings_error(s.where() + ": '" + s.key +
                            "' cannot be set in a settings file");
    // The command line's own value wins.
    if (given_on_command_line(*e, argc_, argv_)) continue;
    // A setting that the command line overrides does not get this far and is not in applied_, so a
    // bad value typed by the user is not blamed on the file.
    std::string argument = "--" + s.key;
    std::string value = s.value;
    if (s.key == "data-dir") {
      // A file read from anywhere: its directory is absolute or the home's.
      if (value.starts_with("~/"))
        value = std::string(g_get_home_dir()) + value.substr(1);
      // Tested after "~/" is expanded: "~/mail" becomes the home directory followed by "/mail",
      // while "mail" is refused. The message shows the value as the file has it.
      if (!g_path_is_absolute(value.c_str()))
        return settings_error(s.where() +
                              ": 'data-dir' takes an absolute directory "
                              "(or one under ~/), not '" +
                              s.value + "'");
    }
    // For a switch, true adds the bare option and false adds nothing, which leaves the default in
    // force.
    if (takes_no_value(*e)) {
      if (s.value == "true" || s.value == "yes" || s.value == "1") {
        arguments->push_back(argument);
      } else if (s.value != "false" && s.value != "no" && s.value != "0") {
        return settings_error(s.where() + ": '" + s.key +
                              "' takes true or false, not '" + s.value + "'");
      }
    } else {
      // Joined with "=", so that a value beginning with "-" is not read as another option.
      arguments->push_back(argument + "=" + value);
    }
    applied_.push_back(s);
  }
  return 0;
}

int Invocation::parse(const GOptionEntry *entries,
                      std::vector<std::string> *operands) {
  // The whole command line is parsed here, the options before the
  // command's name included, after what the settings files say.
  *global_ = GlobalOptions{};
  // Set before the parse, so that --data-dir can replace it.
  global_->data_dir = xfilter_utils_get_data_dir();
  store_set_engine("");
  std::vector<std::string> from_settings;
  if (int status = apply_settings(entries, &from_settings)) return status;

  gchar **remaining = nullptr;
  const GOptionEntry kRemaining[] = {
      {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &remaining,
       nullptr, nullptr},
      kOptionEnd,
  };
  std::unique_ptr<GOptionContext, decltype(&g_option_context_free)> context(
      g_option_context_new(command_->operands), g_option_context_free);
  g_option_context_set_summary(context.get(), command_->summary);
  // The command's options and the global ones share one list in --help; a
  // callback among the command's entries is given the GlobalOptions.
  GOptionGroup *main = global_option_group(global_);
  // A command without options passes null, and the group then holds just the global entries and
  // the operands.
  if (entries != nullptr) g_option_group_add_entries(main, entries);
  g_option_group_add_entries(main, kRemaining);
  g_option_context_set_main_group(context.get(), main);

  // GLib's help prints the program name, so the command is made part of it for the parse and taken
  // out again right after.
  GCharPtr prgname(g_strdup_printf("brenvok-mail %s", command_->name));
  g_set_prgname(prgname.get());

  // One parse of both, the settings' options first, so that an option
  // given twice keeps the command line's value and frees the other.
  std::vector<char *> argv = {argv_[0]};
  // argv points into these strings, so from_settings must not change until the parse is done.
  for (std::string &a : from_settings) argv.push_back(a.data());
  for (int i = 1; i < argc_; i++) argv.push_back(argv_[i]);
  // Counted before the closing null is added, which belongs to the array but not to the count.
  int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);
  char **parsed = argv.data();
  GError *error = nullptr;
  // GLib removes what it has parsed from the array it is given; that is the local vector's, and
  // argv_ stays whole.
  bool ok = g_option_context_parse(context.get(), &argc, &parsed, &error);
  g_set_prgname("brenvok-mail");
  if (!ok) {
    // GLib's message names the option, which lets usage_error() find the setting it came from.
    int status = usage_error(error->message);
    g_error_free(error);
    g_strfreev(remaining);
    return status;
  }
  // Only after the parse is it known whether --verbose was given.
  log_notes_of_messages(global_->verbose);
  operands->clear();
  for (gchar **p = remaining; p != nullptr && *p != nullptr; p++)
    operands->push_back(*p);
  g_strfreev(remaining);
  return 0;
}

int exit_status_of(const StoreFailure &failure) {
  switch (failure.code) {
    case StoreError::kNone:
      return 0;
    case StoreError::kUsage:
      return EX_USAGE;
    case StoreError::kData:
      return EX_DATAERR;
    case StoreError::kMissing:
      return EX_NOINPUT;
    case StoreError::kCannotCreate:
      return EX_CANTCREAT;
    case StoreError::kBroken:
    case StoreError::kIo:
      return EX_IOERR;
    case StoreError::kPermission:
      return EX_NOPERM;
    // These three may pass by themselves, so they share EX_TEMPFAIL, which tells the caller to try
    // again.
    case StoreError::kBusy:
    case StoreError::kInterrupted:
    case StoreError::kUnavailable:
      return EX_TEMPFAIL;
    case StoreError::kConfig:
      return EX_CONFIG;
    case StoreError::kNotHere:
      return EX_USAGE;
  }
  // The switch has no default, so that a compiler can warn of an enumerator without a case; a
  // value outside the enumeration ends here.
  return EX_SOFTWARE;
}

int Invocation::fail(const StoreFailure &failure) const {
  if (!failure.message.empty())
    fprintf(stderr, "brenvok-mail: %s\n", failure.message.c_str());
  return exit_status_of(failure);
}

StoreFailure Invocation::open_store_quietly(double seconds) {
  return store_.open(global_->data_dir, command_->access, seconds);
}

int Invocation::open_store() {
  termination_signals_install();
  StoreFailure opened =
      open_store_quietly(lock_timeout(command_->lock_timeout));
  // Depends on the message and not on the code: an open that succeeds but has something to say
  // prints it and still returns 0.
  if (!opened.message.empty()) {
    // Flushed so that what was printed earlier comes before the message when both streams go to
    // the same place.
    fflush(stdout);
    fprintf(stderr, "brenvok-mail: %s\n", opened.message.c_str());
  }
  // Kept apart because exit_status_of() gives kUnavailable the same status as kBusy;
  // open_store_to_classify() needs to tell them apart.
  unavailable_ = opened.code == StoreError::kUnavailable;
  return exit_status_of(opened);
}

int Invocation::open_store_to_classify() {
  int status = open_store();
  // For classifying, an unavailable store counts as missing input (EX_NOINPUT) and not as a
  // passing failure; a busy one keeps EX_TEMPFAIL.
  return unavailable_ ? EX_NOINPUT : status;
}
