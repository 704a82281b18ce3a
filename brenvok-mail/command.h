// What every command of brenvok-mail is given: the global options, its own
// arguments, and a way to parse them with GLib's option parser.
#ifndef BRENVOK_MAIL_COMMAND_H_
#define BRENVOK_MAIL_COMMAND_H_

#include <glib.h>

#include <string>
#include <vector>

#include "brenvok-mail/settings.h"
#include "store/failure.h"
#include "store/store.h"

// Options that come before the command (and are accepted after it too).
struct GlobalOptions {
  std::string data_dir;      // -D/--data-dir, absolute; brenvok's by default
  bool quiet = false;        // -q: no progress line, no summary
  bool verbose = false;      // -v: a line per message handled
  double lock_timeout = -1;  // --lock-timeout seconds; <0: the command's own
};

struct Command;

// Ends a table of GOptionEntry (GLib's G_OPTION_ENTRY_NULL does not compile
// as C++).
inline constexpr GOptionEntry kOptionEnd = {
    nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr};

// One run of one command.
class Invocation {
 public:
  Invocation(GlobalOptions *global, const Command *command, int argc,
             char **argv)
      : global_(global), command_(command), argc_(argc), argv_(argv) {}

  const GlobalOptions &global() const { return *global_; }
  const Command &command() const { return *command_; }

  // The settings files read for this run (or why they could not be),
  // applied by parse() before the command line.
  void use_settings(const Settings *settings, const std::string &error) {
    settings_ = settings;
    settings_error_ = error;
  }
  const Settings *settings() const { return settings_; }

  // Parses the command's own options (entries: a NULL-terminated table, or
  // NULL for none) and the global ones, leaving the other arguments in
  // *operands: first the settings files' values for the command, then the
  // command line, whose options win. --help prints the command's help and
  // ends the program with 0. Returns 0, EX_USAGE after printing what is
  // wrong to standard error, or EX_CONFIG when a settings file is wrong
  // (printed with its file and line).
  int parse(const GOptionEntry *entries, std::vector<std::string> *operands);

  // The lock timeout the user asked for, else fallback seconds.
  double lock_timeout(double fallback) const {
    return global_->lock_timeout >= 0 ? global_->lock_timeout : fallback;
  }

  // Prints "brenvok-mail COMMAND: text" to standard error and returns
  // EX_USAGE; when the text names an option ("--timeout ...") whose value
  // came from a settings file, prints "brenvok-mail: FILE:LINE: text"
  // instead and returns EX_CONFIG.
  int usage_error(const std::string &text) const;

  // The prologue of every command that reads or learns: opens the store in
  // the data directory as the command table says (read or write), waiting
  // for its locks as long as the command's timeout (or --lock-timeout)
  // allows, with the termination signals handled from then on. Returns 0,
  // or the exit status after printing why on standard error. A note the
  // store has (a repaired ledger) goes to standard error too.
  int open_store();
  // The same for a command that classifies: a store on a server that
  // cannot be reached is as good as none, and exits as a missing store
  // does (66), so that a mail system treats both alike.
  int open_store_to_classify();
  // The store opened as open_store() opens it but waiting at most
  // lock_timeout seconds, printing nothing and leaving the signals to the
  // caller: the failure for the caller to handle.
  StoreFailure open_store_quietly(double lock_timeout);
  // The store open_store() opened.
  Store &store() { return store_; }

  // Prints "brenvok-mail: " and the failure's message on standard error
  // and returns its exit status.
  int fail(const StoreFailure &failure) const;

 private:
  // Puts the options the settings give the command (those the command
  // line leaves alone) in *arguments; 0, or EX_CONFIG after printing why.
  int apply_settings(const GOptionEntry *entries,
                     std::vector<std::string> *arguments);
  // The setting parse() applied whose option text names, if any.
  const Setting *setting_named_in(const std::string &text) const;
  int settings_error(const std::string &text) const;

  bool unavailable_ = false;  // the last open_store() found no server
  const Settings *settings_ = nullptr;
  std::string settings_error_;
  std::vector<Setting> applied_;
  GlobalOptions *global_;
  const Command *command_;
  int argc_;
  char **argv_;
  Store store_;
};

// The exit status (from <sysexits.h>) of a store failure; 0 for none.
int exit_status_of(const StoreFailure &failure);

// A command: its name, a one-line summary for the list of commands, what
// follows its options in its --help, the store access it needs and how
// long it waits for the store's locks unless told otherwise, and the
// function that runs it and returns the exit status.
struct Command {
  const char *name;
  const char *operands;  // e.g. "[SOURCE...]", or "" when it takes none
  const char *summary;
  StoreAccess access;   // opened by Invocation::open_store()
  double lock_timeout;  // seconds
  int (*run)(Invocation &invocation);
};

// The command table (commands.cc), ended by an entry with a NULL name.
extern const Command kCommands[];

// The global option entries, storing into the parser's own variables; used
// by the top-level parser and by every command's parser.
GOptionGroup *global_option_group(GlobalOptions *global);

#endif  // BRENVOK_MAIL_COMMAND_H_
