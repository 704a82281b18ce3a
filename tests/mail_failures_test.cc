// Failures of the store through the built brenvok-mail, as a table: every
// failure (no store, a lock held by another run, a signal while waiting for
// it, a broken database, a broken ledger, a status.dat that cannot be
// rewritten, read or taken for one, a file this user may not open) against
// every command that opens the store. A failure gives one exit status and
// one kind of message whichever command meets it; a command that fails
// leaves the store as it was, and a reader never changes it. Where a
// failure does not concern a command (a reader never opens the ledger or
// writes status.dat), the command runs as usual.
#include <depot.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e-util.h"
#include "tests/mail-e2e-util.h"

namespace {

// What a command writes to standard output.
enum class Out {
  kNothing,  // nothing at all
  kUsual,    // its usual output (below), even if it says that some failed
  kMessage,  // filter: the message byte for byte, without a verdict field
};

// What one command does when it meets one failure. The fragments are looked
// for on standard error, with {dir} standing for the data directory, {fresh}
// for a message never learned and {learned} for one the ledger holds as
// junk; no fragment: standard error stays empty.
struct Cell {
  int status;
  Out out;
  std::vector<std::string> err;
};

Cell fails(int status, const std::string &line) {
  return {status, Out::kNothing, {line}};
}
Cell usual(std::vector<std::string> notes = {}) {
  return {0, Out::kUsual, std::move(notes)};
}
// filter by default: the message passes unchanged, and the log says why.
Cell passes(const std::string &why) {
  return {0, Out::kMessage, {why + "; the message passes unchanged"}};
}
// filter --on-error=tempfail: nothing written, the mail system tries again.
Cell tempfails(const std::string &why) {
  return {75, Out::kNothing, {why + "; the mail system is asked to try again"}};
}

// A writer whose message could not be learned or unlearned because
// status.dat could not be rewritten: its summary counts it as failed.
Cell not_done(const std::string &line) {
  return {65, Out::kUsual, {"fopen: Is a directory", line}};
}

// The commands, the columns of the table. Each writer is given something to
// change: a message to learn, a message to forget, a message to train on.
struct Column {
  const char *name;
  bool writes;
  std::vector<std::string> args;  // after the global options
  bool reads_message;             // the message {learned} on standard input
  const char *usual;              // in its usual output
  // A writer that failed, once the failure is gone: in its output of the
  // same run again, which shows that the failed run changed nothing.
  const char *again;
};

const Column kColumns[] = {
    {"learn",
     true,
     {"learn", "--junk", "{fresh}"},
     false,
     " as junk, ",
     "learned 1 message as junk, 0 failed\n"},
    {"forget",
     true,
     {"forget", "{learned}"},
     false,
     "forgot ",
     "forgot 1 message (1 junk, 0 clean), 0 failed\n"},
    {"train",
     true,
     {"train", "--junk={fresh}", "--clean={clean}"},
     false,
     "trained in ",
     "pass 1: learned 1 of 2 messages (1 junk, 0 clean)\n"},
    {"classify",
     false,
     {"classify", "--method=designed", "{learned}"},
     false,
     "{learned}: junk 0.",
     nullptr},
    {"filter",
     false,
     {"filter", "--method=designed", "--log=stderr"},
     true,
     "X-Brenvok: junk; prob=0.",
     nullptr},
    {"filter --on-error=tempfail",
     false,
     {"filter", "--method=designed", "--log=stderr", "--on-error=tempfail"},
     true,
     "X-Brenvok: junk; prob=0.",
     nullptr},
    {"stats", false, {"stats"}, false, "junk_learn_count: 2\n", nullptr},
};
constexpr size_t kCommands = std::size(kColumns);

// How the lock is held while the command runs.
enum class Hold {
  kNone,
  kPastTimeout,  // by a learner, past the command's --lock-timeout
  kUntilSignal,  // by a learner, until the command is sent SIGTERM
};

// How a failure is made.
struct Failure {
  const char *dir = "Brenvok";  // the data directory, in the test's home
  bool store = true;            // a trained store is copied there first
  void (*plant)(const std::string &dir) = nullptr;  // makes the failure
  Hold hold = Hold::kNone;
  // A writer that failed runs again once the failure is gone (the lock let
  // go, and heal, when given, run on the data directory).
  bool heals = false;
  void (*heal)(const std::string &dir) = nullptr;
  // A failure of permissions, which root never meets: run as another user.
  bool unprivileged = false;
};

// A row of the table.
struct Row {
  const char *id;  // the test's name
  Failure failure;
  Cell cells[kCommands];  // in the order of kColumns
};

// gtest names a row by its id.
void PrintTo(const Row &row, std::ostream *os) { *os << row.id; }

// The messages of each failure.
constexpr char kNoStore[] =
    "brenvok-mail: no databases in {dir} (learn some messages first, or "
    "check --data-dir)";
constexpr char kCannotCreate[] =
    "brenvok-mail: cannot open the databases in {dir}";
constexpr char kBusy[] =
    "brenvok-mail: the databases in {dir} are busy, try again later";
constexpr char kInterrupted[] =
    "brenvok-mail: interrupted while waiting for the databases in {dir}";
constexpr char kBroken[] = "brenvok-mail: a database in {dir} is broken";
constexpr char kRepaired[] =
    "Database file {dir}/junk.db was left broken and has been repaired";
constexpr char kLedgerRepaired[] =
    "brenvok-mail: {dir}/seen.db was left broken and has been repaired; the "
    "broken file is kept as {dir}/seen.db.broken";
constexpr char kLedgerBroken[] =
    "brenvok-mail: {dir}/seen.db: broken database file; run \"brenvok-mail "
    "repair\"";
constexpr char kStatusBinary[] =
    "brenvok-mail: {dir}/status.dat cannot be read: not a status file: it "
    "holds binary data";
constexpr char kStatusDirectory[] =
    "brenvok-mail: {dir}/status.dat cannot be read: Is a directory";
constexpr char kStatusDenied[] =
    "brenvok-mail: {dir}/status.dat cannot be read: permission denied";
constexpr char kJunkDenied[] = "brenvok-mail: {dir}/junk.db: permission denied";
constexpr char kDirDenied[] = "brenvok-mail: {dir}: permission denied";

bool is_broken(const std::string &path) {
  DEPOT *depot = dpopen(path.c_str(), DP_OREADER | DP_OLCKNB, 0);
  if (depot != nullptr) dpclose(depot);
  return depot == nullptr && dpecode == DP_EBROKEN;
}

// A writer that adds records, syncs half of them and dies without closing.
void break_by_killed_writer(const std::string &path) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    DEPOT *depot = dpopen(path.c_str(), DP_OWRITER, 0);
    if (depot == nullptr) _exit(1);
    for (int i = 0; i < 1000; i++) {
      std::string key = "planted" + std::to_string(i);
      dpput(depot, key.data(), -1, "\1\0\0\0", 4, DP_DOVER);
      if (i == 499) dpsync(depot);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(is_broken(path)) << path << " was not left broken";
}

// A file cut short, as a full disk leaves it.
void cut_short(const std::string &path) {
  std::string bytes = read_file(path);
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(bytes.size() * 2 / 3)),
            0);
  EXPECT_TRUE(is_broken(path)) << path << " is not broken";
}

void kill_junk_writer(const std::string &dir) {
  break_by_killed_writer(dir + "/junk.db");
}
void cut_junk_short(const std::string &dir) { cut_short(dir + "/junk.db"); }
void kill_ledger_writer(const std::string &dir) {
  break_by_killed_writer(dir + "/seen.db");
}
void cut_ledger_short(const std::string &dir) { cut_short(dir + "/seen.db"); }
void replace_ledger_by_text(const std::string &dir) {
  std::string path = dir + "/seen.db";
  ASSERT_TRUE(
      g_file_set_contents(path.c_str(), "not a database\n", -1, nullptr));
}

// status.dat is rewritten through status.dat.tmp: a directory of that name
// stops the rewrite, for root too.
void block_status_rewrite(const std::string &dir) {
  std::string tmp = dir + "/status.dat.tmp";
  ASSERT_EQ(g_mkdir(tmp.c_str(), 0700), 0);
  ASSERT_TRUE(g_file_set_contents((tmp + "/x").c_str(), "", 0, nullptr));
}
void unblock_status_rewrite(const std::string &dir) {
  ScopedTempDir::remove_tree(dir + "/status.dat.tmp");
}

// status.dat with its counters but binary data after them: readers read the
// counters as ever, writers must not replace what is no status file.
void append_binary_data_to_status(const std::string &dir) {
  std::string path = dir + "/status.dat";
  std::string bytes = read_file(path) + std::string("\0\x01\xfe\n", 4);
  ASSERT_TRUE(g_file_set_contents(path.c_str(), bytes.data(),
                                  static_cast<gssize>(bytes.size()), nullptr));
}
// A status.dat that cannot be read, for root too.
void make_status_a_directory(const std::string &dir) {
  std::string path = dir + "/status.dat";
  ASSERT_EQ(g_unlink(path.c_str()), 0);
  ASSERT_EQ(g_mkdir(path.c_str(), 0700), 0);
}
void forbid_status(const std::string &dir) {
  ASSERT_EQ(chmod((dir + "/status.dat").c_str(), 0), 0);
}
void forbid_junk_database(const std::string &dir) {
  ASSERT_EQ(chmod((dir + "/junk.db").c_str(), 0), 0);
}
void forbid_data_directory(const std::string &dir) {
  ASSERT_EQ(chmod(dir.c_str(), 0), 0);
}

// A data directory that cannot be made: its parent is a file.
void make_parent_a_file(const std::string &dir) {
  std::string parent = dir.substr(0, dir.rfind('/'));
  ASSERT_TRUE(g_file_set_contents(parent.c_str(), "a file\n", -1, nullptr));
}

void make_data_dir(const std::string &dir) {
  ASSERT_EQ(g_mkdir(dir.c_str(), 0700), 0);
}

constexpr Failure kNoDataDirectory = {.dir = "nowhere", .store = false};
constexpr Failure kNoDatabases = {
    .dir = "empty", .store = false, .plant = make_data_dir};
constexpr Failure kDataDirectoryBelowAFile = {
    .dir = "file/Brenvok", .store = false, .plant = make_parent_a_file};
constexpr Failure kLockHeldPastTheTimeout = {.hold = Hold::kPastTimeout,
                                             .heals = true};
constexpr Failure kSigtermWhileWaiting = {.hold = Hold::kUntilSignal,
                                          .heals = true};
constexpr Failure kDatabaseOfAKilledWriter = {.plant = kill_junk_writer};
constexpr Failure kDatabaseCutShort = {.plant = cut_junk_short};
constexpr Failure kLedgerOfAKilledWriter = {.plant = kill_ledger_writer};
constexpr Failure kLedgerCutShort = {.plant = cut_ledger_short};
constexpr Failure kLedgerOfText = {.plant = replace_ledger_by_text};
constexpr Failure kStatusFileBlocked = {.plant = block_status_rewrite,
                                        .heals = true,
                                        .heal = unblock_status_rewrite};
constexpr Failure kStatusFileOfBinaryData = {.plant =
                                                 append_binary_data_to_status};
constexpr Failure kStatusFileADirectory = {.plant = make_status_a_directory};
constexpr Failure kStatusFileForbidden = {.plant = forbid_status,
                                          .unprivileged = true};
constexpr Failure kJunkDatabaseForbidden = {.plant = forbid_junk_database,
                                            .unprivileged = true};
constexpr Failure kDataDirectoryForbidden = {.plant = forbid_data_directory,
                                             .unprivileged = true};

std::vector<Row> rows() {
  const Cell kFilterSignalled = {0, Out::kMessage, {}};
  const Cell kFilterSignalledTempfail = {75, Out::kNothing, {}};
  // Columns: learn, forget, train, classify, filter, filter
  // --on-error=tempfail, stats.
  return {
      // Writers make the store they need; readers find none, and filter
      // passes the message.
      {"NoDataDirectory",
       kNoDataDirectory,
       {usual(), usual(), usual(), fails(66, kNoStore), passes(kNoStore),
        tempfails(kNoStore), fails(66, kNoStore)}},
      {"NoDatabases",
       kNoDatabases,
       {usual(), usual(), usual(), fails(66, kNoStore), passes(kNoStore),
        tempfails(kNoStore), fails(66, kNoStore)}},
      // Writers cannot make it; for readers there is no store, as above.
      // The readers' cells fail until a data directory below a file is
      // told from one that cannot be read (Depot's open reports ENOTDIR as
      // a failure to open, not as a missing file).
      {"DataDirectoryBelowAFile",
       kDataDirectoryBelowAFile,
       {fails(73, kCannotCreate), fails(73, kCannotCreate),
        fails(73, kCannotCreate), fails(66, kNoStore), passes(kNoStore),
        tempfails(kNoStore), fails(66, kNoStore)}},
      {"LockHeldPastTheTimeout",
       kLockHeldPastTheTimeout,
       {fails(75, kBusy), fails(75, kBusy), fails(75, kBusy), fails(75, kBusy),
        passes(kBusy), tempfails(kBusy), fails(75, kBusy)}},
      // filter ends at once from its signal handler, silently.
      {"SigtermWhileWaitingForTheLock",
       kSigtermWhileWaiting,
       {fails(75, kInterrupted), fails(75, kInterrupted),
        fails(75, kInterrupted), fails(75, kInterrupted), kFilterSignalled,
        kFilterSignalledTempfail, fails(75, kInterrupted)}},
      // Writers repair a broken database as they open it; readers never
      // write, so they report it.
      {"DatabaseLeftBrokenByAKilledWriter",
       kDatabaseOfAKilledWriter,
       {usual({kRepaired}), usual({kRepaired}), usual({kRepaired}),
        fails(74, kBroken), passes(kBroken), tempfails(kBroken),
        fails(74, kBroken)}},
      {"DatabaseCutShort",
       kDatabaseCutShort,
       {usual({kRepaired}), usual({kRepaired}), usual({kRepaired}),
        fails(74, kBroken), passes(kBroken), tempfails(kBroken),
        fails(74, kBroken)}},
      // Only writers open the ledger: they repair it, keeping a copy, or
      // give up on one that is no Depot file; readers run as usual.
      {"LedgerLeftBrokenByAKilledWriter",
       kLedgerOfAKilledWriter,
       {usual({kLedgerRepaired}), usual({kLedgerRepaired}),
        usual({kLedgerRepaired}), usual(), usual(), usual(), usual()}},
      {"LedgerCutShort",
       kLedgerCutShort,
       {usual({kLedgerRepaired}), usual({kLedgerRepaired}),
        usual({kLedgerRepaired}), usual(), usual(), usual(), usual()}},
      {"LedgerThatIsNoDatabase",
       kLedgerOfText,
       {fails(74, kLedgerBroken), fails(74, kLedgerBroken),
        fails(74, kLedgerBroken), usual(), usual(), usual(), usual()}},
      // The message is not learned (nor unlearned) and is named; the
      // counters stay. Readers never write status.dat. train's cell fails
      // until training names the message it could not learn, as learn does.
      {"StatusFileThatCannotBeRewritten",
       kStatusFileBlocked,
       {not_done("brenvok-mail: {fresh}: cannot learn this message"),
        not_done("brenvok-mail: {learned}: cannot unlearn this message"),
        not_done("brenvok-mail: {fresh}: cannot learn this message"), usual(),
        usual(), usual(), usual()}},
      // A status.dat that is no status file is read as ever; no writer
      // replaces it.
      {"StatusFileOfBinaryData",
       kStatusFileOfBinaryData,
       {fails(74, kStatusBinary), fails(74, kStatusBinary),
        fails(74, kStatusBinary), usual(), usual(), usual(), usual()}},
      // One that cannot be read stops readers and writers alike.
      {"StatusFileThatIsADirectory",
       kStatusFileADirectory,
       {fails(74, kStatusDirectory), fails(74, kStatusDirectory),
        fails(74, kStatusDirectory), fails(74, kStatusDirectory),
        passes(kStatusDirectory), tempfails(kStatusDirectory),
        fails(74, kStatusDirectory)}},
      // What this user may not open is told as such, with its path.
      {"StatusFileThatMayNotBeRead",
       kStatusFileForbidden,
       {fails(77, kStatusDenied), fails(77, kStatusDenied),
        fails(77, kStatusDenied), fails(77, kStatusDenied),
        passes(kStatusDenied), tempfails(kStatusDenied),
        fails(77, kStatusDenied)}},
      {"DatabaseThatMayNotBeOpened",
       kJunkDatabaseForbidden,
       {fails(77, kJunkDenied), fails(77, kJunkDenied), fails(77, kJunkDenied),
        fails(77, kJunkDenied), passes(kJunkDenied), tempfails(kJunkDenied),
        fails(77, kJunkDenied)}},
      {"DataDirectoryThatMayNotBeEntered",
       kDataDirectoryForbidden,
       {fails(77, kDirDenied), fails(77, kDirDenied), fails(77, kDirDenied),
        fails(77, kDirDenied), passes(kDirDenied), tempfails(kDirDenied),
        fails(77, kDirDenied)}},
  };
}

std::string replace_all(std::string text, const std::string &from,
                        const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string describe(const std::string &bytes) {
  if (bytes.size() < 200) return "\"" + bytes + "\"";
  gchar *sum = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(bytes.data()),
      bytes.size());
  std::string out = std::to_string(bytes.size()) + " bytes, sha256 " + sum;
  g_free(sum);
  return out;
}

// A Depot file's records, sorted, or "" when it does not open.
std::string records_of(const std::string &path, int *count) {
  DEPOT *depot = dpopen(path.c_str(), DP_OREADER | DP_OLCKNB, 0);
  if (depot == nullptr) return "";
  std::vector<std::string> records;
  dpiterinit(depot);
  int key_size;
  while (char *key = dpiternext(depot, &key_size)) {
    int value_size;
    char *value = dpget(depot, key, key_size, 0, -1, &value_size);
    std::string record(key, key_size);
    record += '\0';
    if (value != nullptr) record.append(value, value_size);
    records.push_back(record + '\n');
    free(value);
    free(key);
  }
  dpclose(depot);
  std::sort(records.begin(), records.end());
  std::string all;
  for (const std::string &r : records) all += r;
  *count = static_cast<int>(records.size());
  return all;
}

// What a data directory holds, as a user can see it: each file's bytes, but
// for the Depot files their records (a writer may move them about in the
// file); one that does not open counts by its bytes. tmp/ is left out:
// readers add it to a data directory that lacks it.
std::map<std::string, std::string> contents(const std::string &dir) {
  std::map<std::string, std::string> out;
  GDir *listing = g_dir_open(dir.c_str(), 0, nullptr);
  if (listing == nullptr) {
    out["."] =
        g_file_test(dir.c_str(), G_FILE_TEST_EXISTS) ? "unreadable" : "none";
    return out;
  }
  while (const char *name = g_dir_read_name(listing)) {
    std::string path = dir + "/" + name;
    if (strcmp(name, "tmp") == 0) continue;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      out[name] = "a directory";
      continue;
    }
    int count = 0;
    std::string records =
        g_str_has_suffix(name, ".db") ? records_of(path, &count) : "";
    out[name] = records.empty()
                    ? describe(read_file(path))
                    : std::to_string(count) + " records, " + describe(records);
  }
  g_dir_close(listing);
  return out;
}

std::string describe(const std::map<std::string, std::string> &contents) {
  std::string out;
  for (const auto &[name, what] : contents) out += name + ": " + what + "\n";
  return out;
}

void copy_store(const std::string &from, const std::string &to) {
  ASSERT_EQ(g_mkdir_with_parents((to + "/tmp").c_str(), 0700), 0);
  for (const char *name : {"junk.db", "clean.db", "status.dat", "seen.db"}) {
    std::string bytes = read_file(from + "/" + name);
    ASSERT_FALSE(bytes.empty()) << name;
    ASSERT_TRUE(g_file_set_contents((to + "/" + name).c_str(), bytes.data(),
                                    static_cast<gssize>(bytes.size()),
                                    nullptr));
  }
}

// Runs brenvok-mail with args and input, sending it SIGTERM once it is
// waiting for the lock on watched: its second attempt to open the file
// shows that the first found the lock held.
RunOutput run_until_waiting(const DataHome &home,
                            const std::vector<std::string> &args,
                            const std::string &input,
                            const std::string &watched) {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  EXPECT_GE(fd, 0);
  EXPECT_GE(inotify_add_watch(fd, watched.c_str(), IN_OPEN), 0);
  std::string in = write_message(home, "waiting-input.eml", input);
  int pid = home.start_mail(args, in);
  int opens = 0;
  gint64 give_up = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  while (opens < 2 && g_get_monotonic_time() < give_up) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    alignas(struct inotify_event) char events[4096];
    ssize_t n = read(fd, events, sizeof(events));
    for (ssize_t at = 0; at < n;) {
      const auto *event = reinterpret_cast<const inotify_event *>(events + at);
      if (event->mask & IN_OPEN) opens++;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(fd);
  EXPECT_EQ(opens, 2) << "the command never waited for the lock";
  kill(pid, SIGTERM);
  return home.finish(pid);
}

class MailFailuresTest : public testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    std::string samples = std::string(BRENVOK_SOURCE_DIR) + "/samples/";
    learned_ = samples + "junk-1.eml";
    clean_ = samples + "clean-1.eml";
    fresh_ = write_message(pristine_, "fresh.eml",
                           "From: someone@example.com\nSubject: quokka "
                           "narwhal\n\nzebra quokka narwhal axolotl\n");
    // Learned by brenvok-mail, so that the ledger holds them.
    ASSERT_EQ(pristine_
                  .run_mail({"-q", "learn", "--junk", learned_,
                             samples + "junk-2.eml"})
                  .status,
              0);
    ASSERT_EQ(pristine_
                  .run_mail({"-q", "learn", "--clean", clean_,
                             samples + "clean-2.eml"})
                  .status,
              0);
  }

  std::string expand(const std::string &text, const std::string &dir) const {
    std::string out = replace_all(text, "{dir}", dir);
    out = replace_all(out, "{fresh}", fresh_);
    out = replace_all(out, "{learned}", learned_);
    return replace_all(out, "{clean}", clean_);
  }

  std::vector<std::string> command_line(const Row &row, const Column &column,
                                        const std::string &dir) const {
    std::vector<std::string> args = {"-D", dir};
    if (row.failure.hold == Hold::kPastTimeout)
      args.push_back("--lock-timeout=0.3");
    if (row.failure.hold == Hold::kUntilSignal)
      args.push_back("--lock-timeout=60");
    for (const std::string &a : column.args) args.push_back(expand(a, dir));
    return args;
  }

  // Runs one cell of the table in a home of its own.
  void run_cell(const Row &row, const Column &column, const Cell &want) {
    DataHome home;
    const std::string dir = home.path() + "/" + row.failure.dir;
    if (row.failure.store) {
      ASSERT_NO_FATAL_FAILURE(copy_store(pristine_.data_dir(), dir));
    }
    if (row.failure.plant != nullptr) {
      ASSERT_NO_FATAL_FAILURE(row.failure.plant(dir));
    }
    if (row.failure.unprivileged) {
      // The messages the commands are given stay within reach.
      ASSERT_EQ(chmod(pristine_.path().c_str(), 0755), 0);
      ASSERT_EQ(chmod(fresh_.c_str(), 0644), 0);
      if (!home.run_unprivileged())
        GTEST_SKIP() << "runs as root, which no permission stops, and cannot "
                        "run the programs as another user";
    }
    const std::map<std::string, std::string> before = contents(dir);
    const std::string message = read_file(learned_);
    const std::string input = column.reads_message ? message : "";
    std::vector<std::string> args = command_line(row, column, dir);

    RunOutput r;
    if (row.failure.hold == Hold::kNone) {
      r = home.run_mail(args, input);
    } else {
      ASSERT_EQ(dir, home.data_dir());
      LockHolder learner(home);
      ASSERT_TRUE(learner.holding());
      r = row.failure.hold == Hold::kPastTimeout
              ? home.run_mail(args, input)
              : run_until_waiting(home, args, input, dir + "/junk.db");
    }

    EXPECT_EQ(r.status, want.status) << r.err;
    std::string usual = expand(column.usual, dir);
    switch (want.out) {
      case Out::kNothing:
        EXPECT_EQ(r.out, "");
        break;
      case Out::kUsual:
        EXPECT_NE(r.out.find(usual), std::string::npos) << r.out;
        if (column.reads_message) {
          EXPECT_TRUE(g_str_has_suffix(r.out.c_str(), message.c_str()))
              << "the message follows its verdict field";
        }
        break;
      case Out::kMessage:
        EXPECT_TRUE(r.out == message) << "the message passes unchanged";
        break;
    }
    if (want.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
    for (const std::string &fragment : want.err) {
      EXPECT_NE(r.err.find(expand(fragment, dir)), std::string::npos)
          << "wanted: " << expand(fragment, dir) << "\ngot: " << r.err;
    }

    if (!column.writes || want.status != 0) {
      EXPECT_EQ(describe(contents(dir)), describe(before))
          << "the store is left as it was";
    } else if (row.failure.store) {
      EXPECT_TRUE(databases_open_cleanly(dir));
      EXPECT_FALSE(is_broken(dir + "/seen.db"));
    }

    if (column.writes && want.status != 0 && row.failure.heals) {
      if (row.failure.heal != nullptr) row.failure.heal(dir);
      std::vector<std::string> plain = {"-D", dir};
      for (const std::string &a : column.args) plain.push_back(expand(a, dir));
      RunOutput again = home.run_mail(plain);
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_NE(again.out.find(column.again), std::string::npos)
          << "once the failure is gone:\n"
          << again.out;
    }
  }

  DataHome pristine_;
  std::string learned_, clean_, fresh_;
};

TEST_P(MailFailuresTest, EachFailureGivesOneStatusAcrossTheCommands) {
  const Row &row = GetParam();
  for (size_t c = 0; c < kCommands; c++) {
    SCOPED_TRACE(std::string(row.id) + " / " + kColumns[c].name);
    run_cell(row, kColumns[c], row.cells[c]);
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, MailFailuresTest, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row> &info) {
                           return std::string(info.param.id);
                         });

// What a data directory holds, byte for byte: the files of the store, a
// directory standing for one, and nothing else but tmp/.
std::string bytes_of(const std::string &dir) {
  std::string out;
  std::vector<std::string> names;
  GDir *listing = g_dir_open(dir.c_str(), 0, nullptr);
  if (listing == nullptr) return "unreadable";
  while (const char *name = g_dir_read_name(listing)) names.push_back(name);
  g_dir_close(listing);
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    std::string path = dir + "/" + name;
    if (name == "tmp") continue;
    out += name + ": " +
           (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)
                ? std::string("a directory")
                : describe(read_file(path))) +
           "\n";
  }
  return out;
}

// A trained store (learned through the ledger) to copy, with a dump of it,
// all within reach of an unprivileged user.
class StoreFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string samples = std::string(BRENVOK_SOURCE_DIR) + "/samples/";
    learned_ = samples + "junk-1.eml";
    ASSERT_EQ(pristine_
                  .run_mail({"-q", "learn", "--junk", learned_,
                             samples + "junk-2.eml"})
                  .status,
              0);
    ASSERT_EQ(pristine_
                  .run_mail({"-q", "learn", "--clean", samples + "clean-1.eml",
                             samples + "clean-2.eml"})
                  .status,
              0);
    fresh_ = samples + "unknown-junk.eml";
    dump_ = pristine_.path() + "/store.dump";
    ASSERT_EQ(pristine_.run_mail({"dump", "-o", dump_}).status, 0);
    ASSERT_EQ(chmod(pristine_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dump_.c_str(), 0644), 0);
  }

  DataHome pristine_;
  std::string learned_, fresh_, dump_;
};

// A status.dat that is no status file, or that cannot be read, is replaced
// by no writer of either program: each stops before it changes anything,
// says why and leaves every file byte for byte as it was. brenvok says it
// on its own error path, before "Database initialization error.".
TEST_F(StoreFilesTest, NoWriterOfEitherProgramReplacesAStatusFileItCannotRead) {
  static const struct {
    const char *what;
    void (*plant)(const std::string &status);
    const char *why;
    bool unprivileged;
  } cases[] = {
      {"text that holds no counter",
       [](const std::string &status) {
         ASSERT_TRUE(g_file_set_contents(
             status.c_str(), "Dear diary, no counters today.\n", -1, nullptr));
       },
       "not a status file: no counter line such as junk_words_sum=N", false},
      {"binary data",
       [](const std::string &status) {
         ASSERT_TRUE(g_file_set_contents(status.c_str(),
                                         "\x7f"
                                         "ELF\x02\0\0",
                                         7, nullptr));
       },
       "not a status file: it holds binary data", false},
      {"a directory",
       [](const std::string &status) {
         ASSERT_EQ(g_unlink(status.c_str()), 0);
         ASSERT_EQ(g_mkdir(status.c_str(), 0700), 0);
       },
       "Is a directory", false},
      {"a file this user may not read",
       [](const std::string &status) {
         ASSERT_EQ(chmod(status.c_str(), 0), 0);
       },
       "permission denied", true},
  };
  const struct {
    bool mail;  // brenvok-mail, else brenvok
    std::vector<std::string> args;
    const char *prefix;  // of brenvok-mail's message
  } writers[] = {
      {false, {"-j", fresh_}, ""},
      {false, {"-c", fresh_}, ""},
      {false, {"-J", learned_}, ""},
      {false, {"-C", learned_}, ""},
      {true, {"learn", "--junk", fresh_}, "brenvok-mail: "},
      {true, {"learn", "--junk", "--unlearn", learned_}, "brenvok-mail: "},
      {true, {"forget", learned_}, "brenvok-mail: "},
      {true,
       {"train", "--junk=" + fresh_, "--clean=" + learned_},
       "brenvok-mail: "},
      {true, {"load", "--merge", dump_}, "brenvok-mail load: "},
      {true, {"load", "--replace", dump_}, "brenvok-mail load: "},
      {true, {"compact"}, "brenvok-mail compact: "},
      {true, {"prune", "--max-count=1"}, "brenvok-mail prune: "},
  };
  for (const auto &c : cases) {
    for (const auto &w : writers) {
      SCOPED_TRACE(std::string(c.what) + ": " +
                   (w.mail ? "brenvok-mail " : "brenvok ") + w.args[0] +
                   (w.args.size() > 1 ? " " + w.args[1] : ""));
      DataHome home;
      const std::string dir = home.data_dir();
      ASSERT_NO_FATAL_FAILURE(copy_store(pristine_.data_dir(), dir));
      const std::string status = dir + "/status.dat";
      ASSERT_NO_FATAL_FAILURE(c.plant(status));
      if (c.unprivileged && !home.run_unprivileged())
        GTEST_SKIP() << "runs as root, which no permission stops, and cannot "
                        "run the programs as another user";
      const std::string before = bytes_of(dir);
      const std::string line = status + " cannot be read: " + c.why + "\n";

      RunOutput r;
      if (w.mail) {
        std::vector<std::string> args = {"-D", dir};
        args.insert(args.end(), w.args.begin(), w.args.end());
        r = home.run_mail(args);
        EXPECT_EQ(r.status, c.unprivileged ? 77 : 74) << r.err;
        EXPECT_NE(r.err.find(w.prefix + line), std::string::npos) << r.err;
      } else {
        r = home.run(w.args);
        EXPECT_EQ(r.status, 127);
        EXPECT_TRUE(g_str_has_suffix(
            r.err.c_str(), (line + "Database initialization error.\n").c_str()))
            << r.err;
      }
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(bytes_of(dir), before) << "the store is left as it was";
    }
  }
}

// Readers read a status.dat that holds no counter as they always did, as
// all zero: it is no error for them. An empty status.dat is all zero for
// writers too, and a missing one is made.
TEST_F(StoreFilesTest,
       ReadersReadANonStatusFileAsEverAndAnEmptyOneIsAFreshStart) {
  DataHome home;
  const std::string dir = home.data_dir();
  ASSERT_NO_FATAL_FAILURE(copy_store(pristine_.data_dir(), dir));
  const std::string status = dir + "/status.dat";
  ASSERT_TRUE(
      g_file_set_contents(status.c_str(), "Dear diary,\n", -1, nullptr));
  RunOutput r = home.run({"-s"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\nStatus:\njunk_words: 0\nnojunk_words: 0\njunk_learned_num: "
            "0\nnojunk_learned_num: 0\n");
  EXPECT_EQ(r.err, "");
  r = home.run({learned_});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err, "");
  r = home.run_mail({"-D", dir, "classify", learned_});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, learned_ + ": uncertain 0.500000\n");
  r = home.run_mail({"-D", dir, "stats"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("junk_learn_count: 0\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(status), "Dear diary,\n");

  auto make = [&status](bool missing) {
    if (missing) return g_unlink(status.c_str()) == 0;
    return g_file_set_contents(status.c_str(), "", 0, nullptr) != FALSE;
  };
  for (bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "missing" : "empty");
    ASSERT_TRUE(make(missing));
    r = home.run({"-j", fresh_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(status).rfind("version=1\njunk_words_sum=", 0), 0u);
    EXPECT_NE(read_file(status).find("\njunk_learn_count=1\n"),
              std::string::npos);
    ASSERT_TRUE(make(missing));
    r = home.run_mail({"-D", dir, "learn", "--junk", "--force", fresh_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(status).find("\njunk_learn_count=1\n"),
              std::string::npos);
  }
}

// The commands that care for the whole store tell a database this user may
// not open as the others do, with its path, and change nothing.
TEST_F(StoreFilesTest, CareCommandsTellADatabaseThatMayNotBeOpened) {
  DataHome home;
  const std::string dir = home.data_dir();
  ASSERT_NO_FATAL_FAILURE(copy_store(pristine_.data_dir(), dir));
  ASSERT_EQ(chmod((dir + "/junk.db").c_str(), 0), 0);
  if (!home.run_unprivileged())
    GTEST_SKIP() << "runs as root, which no permission stops, and cannot run "
                    "the programs as another user";
  const std::string before = bytes_of(dir);
  for (const char *command : {"check", "repair", "dump", "compact"}) {
    SCOPED_TRACE(command);
    RunOutput r = home.run_mail({"-D", dir, command});
    EXPECT_EQ(r.status, 77) << r.err;
    EXPECT_NE(r.err.find(std::string("brenvok-mail ") + command + ": " + dir +
                         "/junk.db: permission denied\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(bytes_of(dir), before);
  }
}

}  // namespace
