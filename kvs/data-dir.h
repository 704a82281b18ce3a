// The per-user data directory that holds the token databases, status.dat and
// the temporary-file directory.
#ifndef BRENVOK_KVS_DATA_DIR_H_
#define BRENVOK_KVS_DATA_DIR_H_

// The files of a data directory.
inline constexpr char kJunkDbName[] = "junk.db";
inline constexpr char kCleanDbName[] = "clean.db";
inline constexpr char kStatusFileName[] = "status.dat";
inline constexpr char kLedgerFileName[] = "seen.db";
inline constexpr char kModelFileName[] = "logistic.model";

// Returns the data directory, <user data dir>/Brenvok (get_user_data_dir()),
// computed once and owned by the module for the rest of the run (or until
// xfilter_utils_reset_data_dir()).
const char *xfilter_utils_get_data_dir(void);
// Forgets the computed data directory, so the next call computes it again
// from the environment.
void xfilter_utils_reset_data_dir(void);
// Returns 0 when path is a directory afterwards (created with mode 0700, its
// parent must exist), -1 when it could not be created.
int xfilter_utils_make_dir(const char *path);
// Creates the data directory (and its parents) and makes it the mail
// library's settings directory, so that the library's temporary files go to
// its tmp directory, which is created too. Returns 0, or -1 when the data
// directory itself could not be created. REQUIRES: path != NULL.
int xfilter_utils_prepare_data_dir(const char *path);

#endif  // BRENVOK_KVS_DATA_DIR_H_
