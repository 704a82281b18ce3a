// The token databases junk.db and clean.db and the four learn counters kept
// in status.dat: process-wide state shared by the learning filters, the
// classifier and the status report.
#ifndef BRENVOK_FILTER_BAYES_DB_H_
#define BRENVOK_FILTER_BAYES_DB_H_

struct XFilterBayesLearnStatus {
  int junk_words;          // token occurrences learned as junk
  int nojunk_words;        // token occurrences learned as clean
  int junk_learned_num;    // messages learned as junk
  int nojunk_learned_num;  // messages learned as clean
};

// Opens what is not open yet of both databases in dir (NULL: the current
// directory) and reads status.dat, creating it when missing. Returns 0, or -1
// after one warning naming the path; a failure leaves both closed.
int xfilter_bayes_db_init(const char *dir);
// Closes both databases and forgets the paths; the counters keep their values.
// Returns 0 when every close succeeded or nothing was open, -1 otherwise.
int xfilter_bayes_db_done(void);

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

// Writes the four counters to status.dat through status.dat.tmp, forced to
// disk before it replaces the old file. Problems are reported on standard
// error; status.dat then keeps its previous content.
void xfilter_update_status(void);
// The same, for callers that must know: 0 once the new status.dat is in
// place, -1 after the report when it is not (status.dat unchanged; only a
// complete status.dat.tmp that could not be renamed is left behind).
int xfilter_bayes_write_status(void);

#endif  // BRENVOK_FILTER_BAYES_DB_H_
