// The token databases junk.db and clean.db and the four learn counters kept
// in status.dat: process-wide state shared by the learning filters, the
// classifier and the status report.
#ifndef BRENVOK_FILTER_BAYES_DB_H_
#define BRENVOK_FILTER_BAYES_DB_H_

#include <cstdio>
#include <string>

#include "kvs/kvs.h"

struct XFilterBayesLearnStatus {
  int junk_words;          // token occurrences learned as junk
  int nojunk_words;        // token occurrences learned as clean
  int junk_learned_num;    // messages learned as junk
  int nojunk_learned_num;  // messages learned as clean

  bool operator==(const XFilterBayesLearnStatus &) const = default;
};

// Opens what is not open yet of both databases in dir (NULL: the current
// directory) and reads status.dat, creating it when missing. Returns 0, or -1
// after one warning naming the path; a failure leaves both closed, and
// xfilter_bayes_db_problem() tells what could not be opened. A status.dat
// that holds no counters reads as all zero and is told there too: a run
// that learns must not replace it.
int xfilter_bayes_db_init(const char *dir);
// Closes both databases and forgets the paths; the counters keep their values.
// Returns 0 when every close succeeded or nothing was open, -1 otherwise.
int xfilter_bayes_db_done(void);

// Returns whether both databases are open.
bool xfilter_bayes_db_is_open(void);

// Closes both databases, forgets the paths and sets the four counters to
// zero: the state at the start of the process, for a test or a program that
// opens another data directory.
void xfilter_bayes_db_reset(void);

// Copies the four counters into *status and returns 0; -1 for a NULL status
// (precondition warning).
int xfilter_bayes_get_learn_status(XFilterBayesLearnStatus *status);
// Replaces the four counters with *status (written to status.dat by the next
// xfilter_update_status()) and returns 0; -1 for a NULL status (precondition
// warning).
int xfilter_bayes_set_learn_status(const XFilterBayesLearnStatus *status);

// Reads the counters of a status.dat from fp, line by line through a
// 1024-byte buffer: a line that starts "<key>=<integer>" (the integer read as
// scanf's %d reads it) sets that counter; other lines are skipped, and a key
// that is missing leaves its counter as it is. False when fp could not be
// read to its end. REQUIRES: fp and status are not NULL.
bool xfilter_bayes_read_status(FILE *fp, XFilterBayesLearnStatus *status);

// What a status.dat turned out to be.
enum XFilterBayesStatusKind {
  XFILTER_BAYES_STATUS_COUNTERS = 0,  // its counters were read; an empty file
                                      // (or one of blanks) holds none
  XFILTER_BAYES_STATUS_MISSING,       // there is no such file
  XFILTER_BAYES_STATUS_NOT_COUNTERS,  // it is no status file: it holds binary
                                      // data (a NUL byte), or no line
                                      // "<key>=<integer>" for one of the four
                                      // counters. Read all the same; a writer
                                      // must not replace it.
  XFILTER_BAYES_STATUS_UNREADABLE,    // it exists but cannot be opened or read
};

// Reads the status.dat at path into *status as xfilter_bayes_read_status()
// reads it and tells what it is. For NOT_COUNTERS and UNREADABLE, *why says
// why, for a message: "not a status file: ...", "permission denied", or the
// system's words ("Is a directory"); *denied tells a lack of permission.
// why and denied may be NULL. REQUIRES: path and status are not NULL.
XFilterBayesStatusKind xfilter_bayes_load_status(
    const char *path, XFilterBayesLearnStatus *status, std::string *why,
    bool *denied);

// What the last xfilter_bayes_db_init() or xfilter_bayes_db_open() found
// wrong, for the caller's report: the file it could not open or read, or a
// status.dat read that is no status file (after a successful open too).
struct XFilterBayesDbProblem {
  std::string path;          // the file; empty when nothing was wrong
  std::string why;           // "permission denied", "not a status file: ...",
                             // the system's words
  bool denied = false;       // for lack of permission
  bool status_file = false;  // path is status.dat
  // "PATH: permission denied" for a database, "PATH cannot be read: WHY"
  // for status.dat; "" when nothing was wrong.
  std::string message() const;
};
const XFilterBayesDbProblem &xfilter_bayes_db_problem(void);

// Writes the four counters to status.dat through status.dat.tmp, forced to
// disk before it replaces the old file. Problems are reported on standard
// error; status.dat then keeps its previous content.
void xfilter_update_status(void);
// The same, for callers that must know: 0 once the new status.dat is in
// place, -1 after the report when it is not (status.dat unchanged; only a
// complete status.dat.tmp that could not be renamed is left behind).
int xfilter_bayes_write_status(void);
// The content of a status.dat that holds status.
std::string xfilter_bayes_format_status(const XFilterBayesLearnStatus &status);
// The one writer of status.dat: writes status to path through tmp_path as
// xfilter_update_status() does, reporting nothing. Returns NULL once the new
// file is in place; otherwise the name of the call that failed ("fopen",
// "fprintf", "fflush", "fsync", "fclose" or "rename"), with errno set.
const char *xfilter_bayes_store_status(const char *path, const char *tmp_path,
                                       const XFilterBayesLearnStatus &status);

// Bounded access for programs run by mail systems. Access is XFILTER_KVS_READ
// or XFILTER_KVS_WRITE (kvs/kvs.h), results are XFilterKVSOpenError values.

// Opens both databases of dir and reads status.dat like
// xfilter_bayes_db_init() (taking back first a batch that a killed writer
// left journaled, also when reading), but waits for each lock at most
// lock_timeout seconds in all (negative: no bound) and logs nothing: the caller
// reports. Reading creates and writes nothing: missing databases give
// XFILTER_KVS_OPEN_MISSING, a missing status.dat reads as all zero, and one
// that is no status file as xfilter_bayes_read_status() reads it. Writing
// creates what is missing as xfilter_bayes_db_init() does, and fails on a
// status.dat that is no status file, which it must not replace. A
// status.dat that cannot be read fails both. A failure leaves both closed,
// with xfilter_bayes_db_problem() telling the file when it is known; close
// with xfilter_bayes_db_done().
int xfilter_bayes_db_open(const char *dir, int access, double lock_timeout);
// What this process learned since the databases were opened for writing
// is one transaction (kvs/journal.h): this commits it, syncing every store
// in it. xfilter_bayes_db_done() commits too. Returns 0, or -1 (with a
// warning) when it could not, which leaves the journal for the next opener
// to take the transaction back.
int xfilter_bayes_db_commit(void);
// Why the last opening gave XFILTER_KVS_OPEN_UNRECOVERED.
const char *xfilter_bayes_db_recovery_error(void);
// Writes the changes of both open databases to their files. Returns 0, or -1
// when a database is not open or cannot be written.
int xfilter_bayes_db_sync(void);

// The open junk / clean database, or NULL; owned by the module.
XFilterKVS *xfilter_bayes_db_junk_store(void);
XFilterKVS *xfilter_bayes_db_clean_store(void);

#endif  // BRENVOK_FILTER_BAYES_DB_H_
