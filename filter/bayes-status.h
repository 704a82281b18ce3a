// The status report of the token databases (option -s).
#ifndef BRENVOK_FILTER_BAYES_STATUS_H_
#define BRENVOK_FILTER_BAYES_STATUS_H_

// Prints the learn counters and, when verbose is non-zero, every token of
// both databases to standard output. Returns 0, or -1 without output when the
// databases are not open.
int xfilter_bayes_print_status(int verbose);

#endif  // BRENVOK_FILTER_BAYES_STATUS_H_
