// status.dat read and written by path, for the store as a whole: the four
// learn counters in the five-line text brenvok reads and writes, through
// the classifier's own reader and writer.
#ifndef BRENVOK_STORE_STATUS_FILE_H_
#define BRENVOK_STORE_STATUS_FILE_H_

#include <string>

#include "filter/bayes-db.h"
#include "store/failure.h"

// What a run does with the status.dat it reads.
enum class StatusUse {
  kRead,     // only reads it: one that is no status file reads as it does
  kReplace,  // writes it anew: one that is no status file is a failure, for
             // it is no counters of this store to replace
};

// Reads path as brenvok does: line by line, "key=number" at a line's start,
// unknown lines skipped, a missing key left at 0. A missing file gives all
// zeros. A file that exists but cannot be read (and for kReplace one that
// is no status file: binary data, or no counter line) fails, with the
// message "PATH cannot be read: WHY": kPermission for a lack of
// permission, kIo otherwise.
StoreFailure read_status_file(const std::string &path,
                              XFilterBayesLearnStatus *counters,
                              StatusUse use = StatusUse::kRead);

// Writes the counters to path through path.tmp, forced to disk before the
// rename, so that path holds the old or the new counters whatever happens.
// False with *error ("PATH: CALL: system error"); path is then unchanged.
[[nodiscard]] bool write_status_file(const std::string &path,
                                     const XFilterBayesLearnStatus &counters,
                                     std::string *error);

#endif  // BRENVOK_STORE_STATUS_FILE_H_
