#include "brenvok-mail/command.h"

#include <sysexits.h>

#include <cstdio>
#include <memory>

#include "brenvok-mail/log.h"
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
  store_set_engine(value);
  return TRUE;
}

// GLib's option parser wants non-const callbacks stored as data pointers.
gpointer callback(GOptionArgFunc func) {
  return reinterpret_cast<gpointer>(func);
}

const GOptionEntry *global_entries() {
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

int Invocation::usage_error(const std::string &text) const {
  fprintf(stderr, "brenvok-mail %s: %s\nTry 'brenvok-mail %s --help'.\n",
          command_->name, text.c_str(), command_->name);
  return EX_USAGE;
}

int Invocation::parse(const GOptionEntry *entries,
                      std::vector<std::string> *operands) {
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
  if (entries != nullptr) g_option_group_add_entries(main, entries);
  g_option_group_add_entries(main, kRemaining);
  g_option_context_set_main_group(context.get(), main);

  GCharPtr prgname(g_strdup_printf("brenvok-mail %s", command_->name));
  g_set_prgname(prgname.get());

  GError *error = nullptr;
  bool ok = g_option_context_parse(context.get(), &argc_, &argv_, &error);
  g_set_prgname("brenvok-mail");
  if (!ok) {
    int status = usage_error(error->message);
    g_error_free(error);
    g_strfreev(remaining);
    return status;
  }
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
    case StoreError::kBusy:
    case StoreError::kInterrupted:
    case StoreError::kUnavailable:
      return EX_TEMPFAIL;
    case StoreError::kConfig:
      return EX_CONFIG;
    case StoreError::kNotHere:
      return EX_USAGE;
  }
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
  if (!opened.message.empty()) {
    fflush(stdout);
    fprintf(stderr, "brenvok-mail: %s\n", opened.message.c_str());
  }
  unavailable_ = opened.code == StoreError::kUnavailable;
  return exit_status_of(opened);
}

int Invocation::open_store_to_classify() {
  int status = open_store();
  return unavailable_ ? EX_NOINPUT : status;
}
