// The per-user data directory that holds the token databases, status.dat and
// the temporary-file directory.
#ifndef BRENVOK_KVS_DATA_DIR_H_
#define BRENVOK_KVS_DATA_DIR_H_

// Returns the data directory, <user data dir>/Brenvok (get_user_data_dir()),
// computed once and owned by the module for the rest of the run.
const char *xfilter_utils_get_data_dir(void);
// Returns 0 when path is a directory afterwards (created with mode 0700, its
// parent must exist), -1 when it could not be created.
int xfilter_utils_make_dir(const char *path);
// Creates the data directory and its tmp directory. Returns 0, or -1 when the
// data directory itself could not be created.
int xfilter_utils_prepare_data_dir(const char *path);

#endif  // BRENVOK_KVS_DATA_DIR_H_
