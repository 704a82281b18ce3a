// The command table of brenvok-mail.
//
// Adding a command takes one entry here and one function: write
// `int run_NAME(Invocation &inv)` in a file of its own (declare it in
// commands.h), let it read its options with inv.parse() from a table of
// GOptionEntry, open the store its entry names (StoreAccess::kRead with a
// shared lock, or kWrite) with inv.open_store(), and return a status from
// <sysexits.h> (0 on success; inv.fail() for a store failure). Walk message
// sources with SourceWalk and run_message_loop(), run the shared chains with
// run_chain_on(). The list of commands in --help and --list-commands comes from
// this table.
#include "brenvok-mail/commands.h"

#include "brenvok-mail/command.h"

const Command kCommands[] = {
    {"filter", "",
     "Read one message on standard input and write it to standard output "
     "with an X-Brenvok field giving its verdict.",
     StoreAccess::kRead, kFilterLockTimeout, run_filter},
    {"classify", "[SOURCE...]",
     "Print a verdict line for every message of the sources.",
     StoreAccess::kRead, kReadLockTimeout, run_classify},
    {"explain", "[SOURCE...]",
     "Print the verdict of every message with the tokens that decided it.",
     StoreAccess::kRead, kReadLockTimeout, run_explain},
    {"learn", "--junk|--clean [--unlearn] [--force] [SOURCE...]",
     "Learn (or unlearn) every message of the sources as junk or as clean.",
     StoreAccess::kWrite, kWriteLockTimeout, run_learn},
    {"forget", "[SOURCE...]",
     "Unlearn every message of the sources from the class it was learned as.",
     StoreAccess::kWrite, kWriteLockTimeout, run_forget},
    {"train", "--junk=SOURCE --clean=SOURCE",
     "Learn only the messages the filter gets wrong or is unsure of.",
     StoreAccess::kWrite, kTrainLockTimeout, run_train},
    {"relearn-model", "[SOURCE...]",
     "Rebuild the logistic model from the messages of the sources the "
     "ledger says were learned.",
     StoreAccess::kWrite, kWriteLockTimeout, run_relearn_model},
    {"stats", "", "Print the learn counters and the size of each database.",
     StoreAccess::kRead, kReadLockTimeout, run_stats},
    {"dump", "", "Write both databases and the counters as text.",
     StoreAccess::kNone, kCareLockTimeout, run_dump},
    {"load", "[--merge|--replace] [FILE]", "Read a dump into the databases.",
     StoreAccess::kNone, kCareLockTimeout, run_load},
    {"compact", "", "Rebuild both databases smaller and faster.",
     StoreAccess::kNone, kCareLockTimeout, run_compact},
    {"prune", "--max-count=N",
     "Delete rare tokens (and tokens of unusual length), then compact.",
     StoreAccess::kNone, kCareLockTimeout, run_prune},
    {"check", "", "Check that the databases and status.dat agree.",
     StoreAccess::kNone, kCareLockTimeout, run_check},
    {"repair", "[--fix-status]",
     "Repair broken databases, keeping a copy of each.", StoreAccess::kNone,
     kCareLockTimeout, run_repair},
    {"serve", "--socket=PATH",
     "Serve filter and classify requests of the thin client (--server) "
     "on a socket, for mail servers.",
     StoreAccess::kNone, kReadLockTimeout, run_serve},
    {"config", "[COMMAND]",
     "Print the settings in force (for COMMAND) and where each came from.",
     StoreAccess::kNone, kReadLockTimeout, run_config},
    {nullptr, nullptr, nullptr, StoreAccess::kNone, 0, nullptr},
};
