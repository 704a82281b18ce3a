// Care of a whole store, the token databases junk.db and clean.db with the
// counters in status.dat: export and import as text, compaction, pruning,
// checking and repair. Each operation takes the same locks brenvok takes,
// waits for them at most timeout seconds, and either completes or leaves
// the store as it was: files are rebuilt beside the old ones and renamed
// into place while both old files are still locked.
#ifndef BRENVOK_STORE_CARE_H_
#define BRENVOK_STORE_CARE_H_

#include <climits>
#include <string>

#include "store/dump.h"
#include "store/failure.h"
#include "store/store.h"

// What an operation did: kData for a store that disagrees with itself too.
struct CareResult {
  StoreError code = StoreError::kNone;
  std::string report;  // for standard output
  std::string error;   // for standard error, lines ending in "\n"
};

// Reads both databases (read-only, shared locks) and status.dat into
// *dump, the records sorted bytewise by token.
CareResult store_read(const StoreFiles &files, double timeout, Dump *dump);
// The text of a dump.
std::string format_dump(const Dump &dump);

enum class LoadMode {
  kIntoEmpty,  // only into a store that holds no token yet
  kMerge,      // add the dump's counts and counters to the store's
  kReplace,    // the store becomes the dump
};

// Loads dump into the store. Counts that would pass 2^31-1 make it fail
// (65) with nothing changed.
CareResult store_load(const StoreFiles &files, const Dump &dump, LoadMode mode,
                      double timeout);

// Rebuilds both databases without dead space and with buckets buckets (0:
// twice their records, as a prime). Reports the sizes before and after.
CareResult store_compact(const StoreFiles &files, int buckets, double timeout);

struct PruneOptions {
  int max_count = -1;        // drop tokens whose junk + clean <= this
  int min_length = 0;        // drop tokens shorter than this (bytes)
  int max_length = INT_MAX;  // drop tokens longer than this (bytes)
  int buckets = 0;           // as for store_compact
};

// Deletes the tokens options select from both databases, lowers the word
// totals in status.dat by exactly what was removed, and compacts.
CareResult store_prune(const StoreFiles &files, const PruneOptions &options,
                       double timeout);

// Checks read-only that both files open, that every record is a positive
// 4-byte count, and that the word totals in status.dat are the sums of the
// counts (and that a ledger, when there is one, opens and holds entries).
// 0 when all agree, 65 with a report when they do not, 74 for a broken
// file.
CareResult store_check(const StoreFiles &files, double timeout);

// Repairs each broken file with dprepair, keeping a copy: a file is broken
// when it does not open or a walk of its records does not reach the end,
// as for store_check(). With fix_status also removes records that are not
// counts and ledger entries that are not entries, and sets the word totals
// in status.dat to the sums of the databases (the learn counts are kept).
// Done only when store_check() finds nothing afterwards: otherwise its
// report (or error) follows, with its code.
CareResult store_repair(const StoreFiles &files, bool fix_status,
                        double timeout);

// A database holding more than this many records per bucket is rebuilt
// at the end of a learning run: lookups slow down with the records a
// bucket holds, and a store keeps the buckets it was made with.
inline constexpr long kMaxRecordsPerBucket = 2;

// Rebuilds each of the open token databases (junk, clean: held open and
// locked by this process for writing) that holds more than
// kMaxRecordsPerBucket records per bucket, with buckets for its records: a
// rebuilt copy is renamed in while the old file is still locked, never
// changed in place. Afterwards the handles still name the old files, to be
// closed. What was rebuilt is said in *report (empty when nothing was);
// a failure leaves the database as it was.
StoreFailure store_grow_buckets(const StoreFiles &files, XFilterKVS *junk,
                                XFilterKVS *clean, std::string *report);

#endif  // BRENVOK_STORE_CARE_H_
