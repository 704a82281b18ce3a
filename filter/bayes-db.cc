#include "filter/bayes-db.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "filter/bayes-private.h"
#include "filter/filter.h"
#include "kvs/data-dir.h"
#include "kvs/journal.h"
#include "kvs/turnstile.h"
#include "util/lib-dirs.h"
#include "util/owned.h"
#include "util/precondition.h"

namespace {

// status.dat is read line by line through a buffer of this size; a longer
// line arrives in pieces, each taken as a line of its own.
constexpr int kLineBufferSize = 1024;

char *path_in(const char *dir, const char *name) {
  return dir != nullptr ? g_build_filename(dir, name, nullptr) : g_strdup(name);
}

// What the last open could not open or read, and what the status.dat read
// last is when it is no status file (kept while it stays read).
XFilterBayesDbProblem &open_problem() {
  static XFilterBayesDbProblem problem;
  return problem;
}
XFilterBayesDbProblem &status_problem() {
  static XFilterBayesDbProblem problem;
  return problem;
}

void set_problem(XFilterBayesDbProblem *problem, const char *path,
                 std::string why, bool denied, bool status_file) {
  *problem = {path, std::move(why), denied, status_file};
}

bool is_denial(int error) { return error == EACCES || error == EPERM; }

// A database of dir at path may not be opened: told of the directory when it
// is the directory that may not be entered, else of the file.
void set_denied_database(const char *dir, const char *path) {
  bool dir_denied =
      dir != nullptr && access(dir, X_OK) != 0 && is_denial(errno);
  set_problem(&open_problem(), dir_denied ? dir : path, "permission denied",
              true, false);
}

std::string denial_or(int error) {
  return is_denial(error) ? "permission denied" : g_strerror(error);
}

void close_store(XFilterKVS **kvs) {
  if (*kvs == nullptr) return;
  xfilter_kvs_close(*kvs);
  *kvs = nullptr;
}

// Opens dir/name into *kvs unless it is open already; false after the
// warning when it cannot be opened.
bool open_store(const char *dir, const char *name, XFilterKVS **kvs) {
  if (*kvs != nullptr) return true;
  GCharPtr path(path_in(dir, name));
  xfilter_debug_print("xfilter_bayes_db_init: opening db: %s\n", path.get());
  *kvs = xfilter_kvs_open(path.get());
  if (*kvs != nullptr) return true;
  g_warning("Cannot open database: %s", path.get());
  // The designed open tells no reason: a file this user may not open for
  // writing is told from the others.
  if (access(path.get(), R_OK | W_OK) != 0 && is_denial(errno))
    set_denied_database(dir, path.get());
  return false;
}

// Matches "<key>=<decimal integer>" at the start of line, the integer read
// as scanf's %d reads it (leading blanks and a sign allowed, anything after
// it ignored).
bool match_counter(const char *line, const char *key, int *value) {
  size_t key_len = strlen(key);
  if (strncmp(line, key, key_len) != 0 || line[key_len] != '=') return false;
  const char *p = line + key_len + 1;
  while (g_ascii_isspace(*p)) p++;
  const char *digits = (*p == '+' || *p == '-') ? p + 1 : p;
  if (!g_ascii_isdigit(*digits)) return false;
  gint64 v = g_ascii_strtoll(p, nullptr, 10);
  *value = static_cast<int>(CLAMP(v, INT_MIN, INT_MAX));
  return true;
}

// Reads a line of fp as fgets(line, size, fp) does; *nul is set when it
// held a NUL byte, which fgets would hide.
char *read_line(char *line, int size, FILE *fp, bool *nul) {
  int n = 0;
  while (n < size - 1) {
    int c = getc(fp);
    if (c == EOF) break;
    line[n++] = static_cast<char>(c);
    if (c == '\0') *nul = true;
    if (c == '\n') break;
  }
  if (n == 0 || ferror(fp)) return nullptr;
  line[n] = '\0';
  return line;
}

// What the lines of a status.dat held besides the counters.
struct StatusFacts {
  bool content = false;  // a byte that is no blank
  bool nul = false;      // a NUL byte
  bool counter = false;  // a line that set one of the four counters
};

bool read_status_lines(FILE *fp, XFilterBayesLearnStatus *status,
                       StatusFacts *facts) {
  char line[kLineBufferSize];
  while (read_line(line, sizeof(line), fp, &facts->nul) != nullptr) {
    for (const char *p = line; *p != '\0' && !facts->content; p++)
      facts->content = !g_ascii_isspace(*p);
    int ignored;
    if (match_counter(line, "version", &ignored)) continue;
    if (match_counter(line, "junk_words_sum", &status->junk_words) ||
        match_counter(line, "junk_learn_count", &status->junk_learned_num) ||
        match_counter(line, "clean_words_sum", &status->nojunk_words) ||
        match_counter(line, "clean_learn_count", &status->nojunk_learned_num))
      facts->counter = true;
  }
  return !ferror(fp);
}

// Reads the counters of path into the module state and tells what it was;
// a status.dat that cannot be read, or is no status file, is told by
// xfilter_bayes_db_problem().
XFilterBayesStatusKind read_counters(const char *path, BayesState &state) {
  XFilterBayesLearnStatus status = {state.junk_words_sum, state.clean_words_sum,
                                    state.junk_learn_count,
                                    state.clean_learn_count};
  std::string why;
  bool denied = false;
  XFilterBayesStatusKind kind =
      xfilter_bayes_load_status(path, &status, &why, &denied);
  state.junk_words_sum = status.junk_words;
  state.clean_words_sum = status.nojunk_words;
  state.junk_learn_count = status.junk_learned_num;
  state.clean_learn_count = status.nojunk_learned_num;
  status_problem() = {};
  if (kind == XFILTER_BAYES_STATUS_NOT_COUNTERS)
    set_problem(&status_problem(), path, why, false, true);
  if (kind == XFILTER_BAYES_STATUS_UNREADABLE)
    set_problem(&open_problem(), path, why, denied, true);
  return kind;
}

// Reads status.dat, or creates it empty when there is none. False when it
// exists but cannot be read, or cannot be created, and with strict when it
// is no status file.
bool open_status_file(const char *path, BayesState &state, bool strict) {
  switch (read_counters(path, state)) {
    case XFILTER_BAYES_STATUS_COUNTERS:
      return true;
    case XFILTER_BAYES_STATUS_NOT_COUNTERS:
      if (strict) open_problem() = status_problem();
      return !strict;
    case XFILTER_BAYES_STATUS_UNREADABLE:
      return false;
    case XFILTER_BAYES_STATUS_MISSING:
      break;
  }
  if (FilePtr(fopen(path, "wb")) != nullptr) return true;
  set_problem(&open_problem(), path, denial_or(errno), is_denial(errno), false);
  return false;
}

// Reads status.dat when there is one; no file reads as all zero, and one
// that is no status file as it reads. False when it exists but cannot be
// read.
bool read_status_file(const char *path, BayesState &state) {
  return read_counters(path, state) != XFILTER_BAYES_STATUS_UNREADABLE;
}

// Opens dir/name into *kvs with xfilter_kvs_open_bounded(), spending at most
// what is left until deadline (negative: no bound). Returns the open error.
int open_store_bounded(const char *dir, const char *name, int access,
                       gint64 deadline, XFilterKVS **kvs) {
  char *path = path_in(dir, name);
  double timeout = -1;
  if (deadline >= 0) {
    gint64 left = deadline - g_get_monotonic_time();
    timeout = left > 0 ? static_cast<double>(left) / G_USEC_PER_SEC : 0;
  }
  int error = XFILTER_KVS_OPEN_OK;
  *kvs = xfilter_kvs_open_bounded(path, access, timeout, &error);
  if (*kvs == nullptr && error == XFILTER_KVS_OPEN_DENIED)
    set_denied_database(dir, path);
  g_free(path);
  return *kvs != nullptr ? XFILTER_KVS_OPEN_OK : error;
}

// Removes what a writer killed before its rename left under the temporary
// name: a writer holds the databases' lock, so no other run is writing it.
// A link there is removed, never followed; what cannot be removed (a
// directory) makes the open that follows fail.
void remove_stale_temporary(const char *tmp_path) {
  int saved = errno;
  (void)unlink(tmp_path);
  errno = saved;
}

// Opens the temporary status file for writing, truncated. It never follows
// a link planted under its name.
FILE *open_for_rewrite(const char *path) {
  int fd =
      open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE *fp = fdopen(fd, "wb");
  if (fp == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
  return fp;
}

// Why the last recovery failed, for the caller's report.
std::string &recovery_error() {
  static std::string error;
  return error;
}

// Takes back the learning batch a killed writer left journaled in dir, or
// finishes a replacement of the databases it cut off, with both databases
// open for writing (and locked): an XFilterKVSRecovery. After
// XFILTER_KVS_RECOVERY_REPLACED both are closed, to be opened anew.
int recover(const char *dir, BayesState &state, double timeout) {
  recovery_error().clear();
  XFilterKVS *open[] = {state.junk_kvs, state.clean_kvs};
  const char *names[] = {kJunkDbName, kCleanDbName};
  int result = xfilter_kvs_journal_recover(dir, open, names, 2, timeout,
                                           &recovery_error());
  if (result == XFILTER_KVS_RECOVERY_REPLACED) {
    close_store(&state.clean_kvs);
    close_store(&state.junk_kvs);
  }
  return result;
}

// Starts the transaction of what this process learns, unless one is on.
void begin_transaction(const char *dir, const BayesState &state) {
  if (xfilter_kvs_journal_active()) return;
  xfilter_kvs_journal_begin(dir);
  xfilter_kvs_journal_watch(state.junk_kvs, kJunkDbName);
  xfilter_kvs_journal_watch(state.clean_kvs, kCleanDbName);
}

double seconds_left(gint64 deadline) {
  if (deadline < 0) return -1;
  gint64 left = deadline - g_get_monotonic_time();
  return left > 0 ? static_cast<double>(left) / G_USEC_PER_SEC : 0;
}

}  // namespace

BayesState &bayes_state() {
  static BayesState state;
  return state;
}

bool bayes_take_store_counters(BayesState &state) {
  XFilterKVSCounters junk, clean;
  if (state.junk_kvs == nullptr || state.clean_kvs == nullptr ||
      !xfilter_kvs_counters(state.junk_kvs, &junk) ||
      !xfilter_kvs_counters(state.clean_kvs, &clean))
    return false;
  state.junk_words_sum = junk.words;
  state.junk_learn_count = junk.messages;
  state.clean_words_sum = clean.words;
  state.clean_learn_count = clean.messages;
  state.counters_in_store = true;
  return true;
}

bool xfilter_bayes_read_status(FILE *fp, XFilterBayesLearnStatus *status) {
  StatusFacts facts;
  return read_status_lines(fp, status, &facts);
}

XFilterBayesStatusKind xfilter_bayes_load_status(
    const char *path, XFilterBayesLearnStatus *status, std::string *why,
    bool *denied) {
  std::string why_ignored;
  bool denied_ignored = false;
  if (why == nullptr) why = &why_ignored;
  if (denied == nullptr) denied = &denied_ignored;
  why->clear();
  *denied = false;
  FilePtr fp{fopen(path, "rb")};
  // Opening succeeds on some things that cannot be read, a directory say.
  StatusFacts facts;
  if (fp == nullptr || !read_status_lines(fp.get(), status, &facts)) {
    if (fp == nullptr && errno == ENOENT) return XFILTER_BAYES_STATUS_MISSING;
    *denied = is_denial(errno);
    *why = denial_or(errno);
    return XFILTER_BAYES_STATUS_UNREADABLE;
  }
  if (facts.nul) {
    *why = "not a status file: it holds binary data";
    return XFILTER_BAYES_STATUS_NOT_COUNTERS;
  }
  if (facts.content && !facts.counter) {
    *why = "not a status file: no counter line such as junk_words_sum=N";
    return XFILTER_BAYES_STATUS_NOT_COUNTERS;
  }
  return XFILTER_BAYES_STATUS_COUNTERS;
}

std::string XFilterBayesDbProblem::message() const {
  if (path.empty()) return "";
  if (status_file) return path + " cannot be read: " + why;
  return path + ": " + why;
}

const XFilterBayesDbProblem &xfilter_bayes_db_problem(void) {
  return open_problem().path.empty() ? status_problem() : open_problem();
}

int xfilter_bayes_db_init(const char *dir) {
  BayesState &state = bayes_state();
  open_problem() = {};
  xfilter_debug_print("xfilter_bayes_db_init: init database\n");
  xfilter_debug_print("xfilter_bayes_db_init: path: %s\n",
                      dir != nullptr ? dir : "(current dir)");

  if (dir != nullptr) {
    xfilter_debug_print("xfilter_bayes_db_init: making directory: %s\n", dir);
    if (xfilter_utils_make_dir(dir) < 0) {
      g_warning("Making directory failed: %s", dir);
      return -1;
    }
  }

  // A failure from here on leaves both databases closed.
  auto fail = [&state] {
    close_store(&state.clean_kvs);
    close_store(&state.junk_kvs);
    return -1;
  };
  // Deliveries that come while this run waits for the locks wait behind it.
  Turnstile turnstile;
  turnstile.enter(dir, true, -1);
  if (!open_store(dir, kJunkDbName, &state.junk_kvs)) return fail();
  if (!open_store(dir, kCleanDbName, &state.clean_kvs)) return fail();
  turnstile.leave();

  if (state.status_path != nullptr) return 0;
  // A store on a server keeps its counters, and no journal here.
  if (bayes_take_store_counters(state)) return 0;

  // A learning run killed in a batch left a journal: the batch is taken
  // back before anything is read.
  switch (recover(dir, state, -1)) {
    case XFILTER_KVS_RECOVERY_FAILED:
      g_warning("Cannot recover database: %s", recovery_error().c_str());
      return fail();
    case XFILTER_KVS_RECOVERY_REPLACED:
      return xfilter_bayes_db_init(dir);
    default:
      break;
  }

  GCharPtr path(path_in(dir, kStatusFileName));
  xfilter_debug_print("xfilter_bayes_db_init: opening data file: %s\n",
                      path.get());
  if (!open_status_file(path.get(), state, false)) {
    g_warning("Cannot open data file: %s", path.get());
    return fail();
  }
  state.status_tmp_path = g_strconcat(path.get(), ".tmp", nullptr);
  state.status_path = path.release();
  begin_transaction(dir, state);
  return 0;
}

int xfilter_bayes_db_commit(void) {
  if (xfilter_kvs_journal_commit() == 0) return 0;
  g_warning("Cannot write database");
  return -1;
}

int xfilter_bayes_db_done(void) {
  BayesState &state = bayes_state();
  xfilter_debug_print("xfilter_bayes_db_init: close database\n");
  g_free(state.status_tmp_path);
  g_free(state.status_path);
  state.status_tmp_path = nullptr;
  state.status_path = nullptr;
  state.counters_in_store = false;
  status_problem() = {};

  // What was learned is committed once both databases are synced.
  int ret = xfilter_kvs_journal_commit() == 0 ? 0 : -1;
  for (XFilterKVS **kvs : {&state.clean_kvs, &state.junk_kvs}) {
    if (*kvs == nullptr) continue;
    // What was stored is only safe once the store has closed cleanly.
    std::string file = xfilter_kvs_get_file(*kvs);
    if (xfilter_kvs_close(*kvs) != 0) {
      g_warning("Cannot close database: %s", file.c_str());
      ret = -1;
    }
    *kvs = nullptr;
  }
  return ret;
}

bool xfilter_bayes_db_is_open(void) {
  const BayesState &state = bayes_state();
  return state.junk_kvs != nullptr && state.clean_kvs != nullptr;
}

void xfilter_bayes_db_reset(void) {
  xfilter_bayes_db_done();
  bayes_state() = BayesState{};
  open_problem() = {};
}

int xfilter_bayes_get_learn_status(XFilterBayesLearnStatus *status) {
  if (!precondition(status != nullptr, "xfilter_bayes_get_learn_status",
                    "status != NULL"))
    return -1;
  const BayesState &state = bayes_state();
  status->junk_words = state.junk_words_sum;
  status->nojunk_words = state.clean_words_sum;
  status->junk_learned_num = state.junk_learn_count;
  status->nojunk_learned_num = state.clean_learn_count;
  return 0;
}

int xfilter_bayes_set_learn_status(const XFilterBayesLearnStatus *status) {
  if (!precondition(status != nullptr, "xfilter_bayes_set_learn_status",
                    "status != NULL"))
    return -1;
  BayesState &state = bayes_state();
  state.junk_words_sum = status->junk_words;
  state.clean_words_sum = status->nojunk_words;
  state.junk_learn_count = status->junk_learned_num;
  state.clean_learn_count = status->nojunk_learned_num;
  return 0;
}

void xfilter_update_status(void) { xfilter_bayes_write_status(); }

std::string xfilter_bayes_format_status(const XFilterBayesLearnStatus &status) {
  char text[256];
  g_snprintf(text, sizeof(text),
             "version=1\njunk_words_sum=%d\njunk_learn_count=%d\n"
             "clean_words_sum=%d\nclean_learn_count=%d\n",
             status.junk_words, status.junk_learned_num, status.nojunk_words,
             status.nojunk_learned_num);
  return text;
}

const char *xfilter_bayes_store_status(const char *path, const char *tmp_path,
                                       const XFilterBayesLearnStatus &status) {
  remove_stale_temporary(tmp_path);
  FilePtr fp(open_for_rewrite(tmp_path));
  if (fp == nullptr) return "fopen";
  // From here on a failure removes the half-written temporary file, so only
  // a complete one ever replaces status.dat.
  auto fail = [tmp_path, &fp](const char *call) {
    int saved = errno;
    fp.reset();
    g_unlink(tmp_path);
    errno = saved;
    return call;
  };
  if (fputs(xfilter_bayes_format_status(status).c_str(), fp.get()) < 0)
    return fail("fprintf");
  if (fflush(fp.get()) != 0) return fail("fflush");
  // The new counters reach the disk before they replace the old ones, so a
  // crash leaves one complete status.dat or the other.
  if (fsync(fileno(fp.get())) != 0) return fail("fsync");
  if (fclose(fp.release()) != 0) return fail("fclose");
  // A complete temporary file that could not be renamed stays; the next
  // write replaces it.
  if (rename_file(tmp_path, path) != 0) return "rename";
  return nullptr;
}

int xfilter_bayes_write_status(void) {
  const BayesState &state = bayes_state();
  // The engine's step that changed the counts changed the counters too.
  if (state.counters_in_store) return 0;
  if (!precondition(state.status_path != nullptr, "xfilter_update_status",
                    "status_path != NULL"))
    return -1;
  xfilter_debug_print("xfilter_update_status: writing status to file\n");
  XFilterBayesLearnStatus status;
  xfilter_bayes_get_learn_status(&status);
  // In a transaction the old status.dat is journaled before it is replaced.
  xfilter_kvs_journal_note_file(kStatusFileName);
  if (xfilter_kvs_journal_flush() != 0) {
    fprintf(stderr, "journal: cannot be written\n");
    return -1;
  }
  if (const char *failed = xfilter_bayes_store_status(
          state.status_path, state.status_tmp_path, status)) {
    perror(failed);
    return -1;
  }
  xfilter_debug_print("xfilter_update_status: done\n");
  return 0;
}

namespace {

int open_until(const char *dir, int access, gint64 deadline, bool may_recover);

// Opens dir for writing, which takes back a batch that a killed writer left
// journaled, then for reading.
int recover_then_read(const char *dir, gint64 deadline) {
  int error = open_until(dir, XFILTER_KVS_WRITE, deadline, true);
  if (error == XFILTER_KVS_OPEN_OK) {
    error = xfilter_bayes_db_done() == 0 ? XFILTER_KVS_OPEN_OK
                                         : XFILTER_KVS_OPEN_UNRECOVERED;
  } else if (error != XFILTER_KVS_OPEN_BUSY &&
             error != XFILTER_KVS_OPEN_INTERRUPTED &&
             error != XFILTER_KVS_OPEN_UNRECOVERED) {
    recovery_error() = error == XFILTER_KVS_OPEN_DENIED
                           ? "permission denied"
                           : "the databases cannot be opened for writing";
    error = XFILTER_KVS_OPEN_UNRECOVERED;
  }
  if (error != XFILTER_KVS_OPEN_OK) return error;
  return open_until(dir, XFILTER_KVS_READ, deadline, false);
}

int open_until(const char *dir, int access, gint64 deadline, bool may_recover) {
  BayesState &state = bayes_state();
  if (state.junk_kvs != nullptr || state.clean_kvs != nullptr) return 0;
  open_problem() = {};
  bool writing = access == XFILTER_KVS_WRITE;
  if (writing && dir != nullptr && xfilter_utils_make_dir(dir) < 0)
    return XFILTER_KVS_OPEN_FAILED;

  Turnstile turnstile;
  switch (turnstile.enter(dir, writing, deadline)) {
    case Turnstile::kPassed:
      break;
    case Turnstile::kBusy:
      return XFILTER_KVS_OPEN_BUSY;
    case Turnstile::kInterrupted:
      return XFILTER_KVS_OPEN_INTERRUPTED;
  }
  int error =
      open_store_bounded(dir, kJunkDbName, access, deadline, &state.junk_kvs);
  if (error == XFILTER_KVS_OPEN_OK) {
    error = open_store_bounded(dir, kCleanDbName, access, deadline,
                               &state.clean_kvs);
    if (error != XFILTER_KVS_OPEN_OK) close_store(&state.junk_kvs);
  }
  turnstile.leave();
  // A writer killed in a batch left its journal (and perhaps a database
  // broken): a reader takes the batch back as a writer would. A database
  // broken with no journal was not left so by learning, and is reported.
  if (!writing && may_recover &&
      (error == XFILTER_KVS_OPEN_BROKEN || error == XFILTER_KVS_OPEN_OK) &&
      xfilter_kvs_journal_exists(dir)) {
    close_store(&state.clean_kvs);
    close_store(&state.junk_kvs);
    return recover_then_read(dir, deadline);
  }
  if (error != XFILTER_KVS_OPEN_OK) return error;
  // A store on a server keeps its counters, and no journal here.
  if (bayes_take_store_counters(state)) return XFILTER_KVS_OPEN_OK;
  if (!writing && xfilter_kvs_journal_exists(dir)) {
    // Put right a moment ago, and cut off again since.
    close_store(&state.clean_kvs);
    close_store(&state.junk_kvs);
    return XFILTER_KVS_OPEN_BUSY;
  }
  if (writing) {
    switch (recover(dir, state, seconds_left(deadline))) {
      case XFILTER_KVS_RECOVERY_FAILED:
        close_store(&state.clean_kvs);
        close_store(&state.junk_kvs);
        return XFILTER_KVS_OPEN_UNRECOVERED;
      case XFILTER_KVS_RECOVERY_REPLACED:
        return open_until(dir, access, deadline, false);
      default:
        break;
    }
  }

  char *path = path_in(dir, kStatusFileName);
  bool ok = writing ? open_status_file(path, state, true)
                    : read_status_file(path, state);
  if (!ok) {
    g_free(path);
    close_store(&state.clean_kvs);
    close_store(&state.junk_kvs);
    return open_problem().denied ? XFILTER_KVS_OPEN_DENIED
                                 : XFILTER_KVS_OPEN_FAILED;
  }
  g_free(state.status_path);
  g_free(state.status_tmp_path);
  state.status_path = path;
  state.status_tmp_path = g_strconcat(path, ".tmp", nullptr);
  if (writing) {
    remove_stale_temporary(state.status_tmp_path);
    begin_transaction(dir, state);
  }
  return XFILTER_KVS_OPEN_OK;
}

}  // namespace

int xfilter_bayes_db_open(const char *dir, int access, double lock_timeout) {
  gint64 deadline = -1;
  if (lock_timeout >= 0)
    deadline = g_get_monotonic_time() +
               static_cast<gint64>(lock_timeout * G_USEC_PER_SEC);
  return open_until(dir, access, deadline, true);
}

const char *xfilter_bayes_db_recovery_error(void) {
  return recovery_error().c_str();
}

int xfilter_bayes_db_sync(void) {
  const BayesState &state = bayes_state();
  if (state.junk_kvs == nullptr || state.clean_kvs == nullptr) return -1;
  int ret = xfilter_kvs_sync(state.junk_kvs);
  ret |= xfilter_kvs_sync(state.clean_kvs);
  return ret;
}

XFilterKVS *xfilter_bayes_db_junk_store(void) { return bayes_state().junk_kvs; }
XFilterKVS *xfilter_bayes_db_clean_store(void) {
  return bayes_state().clean_kvs;
}
