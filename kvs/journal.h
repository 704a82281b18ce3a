// The undo journal of a data directory, which makes a batch of learning one
// step on disk. Before a batch changes a record of one of the directory's
// stores, or rewrites status.dat, what it was (its value, or that it was
// absent) is noted here; the notes are written to the file "journal" in the
// data directory and forced to disk before the first change they cover.
// Removing the journal, once every store is synced, commits the batch. A
// process that opens the stores and finds a journal puts back what it
// holds first (xfilter_kvs_journal_recover()), so that a kill at any moment
// leaves the data directory as it was before the batch or after it.
//
// The journal is process-wide, as the open databases are: one transaction
// at a time. Only the directory's own files are ever named in it (junk.db,
// clean.db, seen.db, status.dat, logistic.model), so a journal found on disk
// can make recovery write nowhere else.
#ifndef BRENVOK_KVS_JOURNAL_H_
#define BRENVOK_KVS_JOURNAL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kvs/kvs.h"

// The journal's file name in the data directory.
inline constexpr char kJournalFileName[] = "journal";

// Starts a transaction on the data directory dir (nothing is written until
// something is noted and flushed). A transaction already active is dropped
// first, its journal left where it is.
void xfilter_kvs_journal_begin(const char *dir);
bool xfilter_kvs_journal_active(void);
// Makes kvs, the directory's store of file name name (a base name such as
// "junk.db"), one whose changes are journaled; unwatch stops it (when the
// store closes). Either is a no-op without a transaction; an unknown name
// is never watched.
void xfilter_kvs_journal_watch(XFilterKVS *kvs, const char *name);
void xfilter_kvs_journal_unwatch(XFilterKVS *kvs);
// Whether a change to key in kvs needs a note first: kvs is watched and key
// was not noted in this transaction.
bool xfilter_kvs_journal_wants(XFilterKVS *kvs, const char *key);
// Notes key of kvs as it is now (read from kvs), unless it is not wanted.
// False when the record could not be read; the transaction then fails at
// its next flush.
bool xfilter_kvs_journal_note(XFilterKVS *kvs, const char *key);
// The same with the record already read by xfilter_kvs_read_int(): kind and
// count as it returned them (a record that is not a count is never changed
// by counting, and is not noted).
void xfilter_kvs_journal_note_count(XFilterKVS *kvs, const char *key, int kind,
                                    int count);
// Notes the directory's file name (status.dat) as it is now, unless noted
// in this transaction.
void xfilter_kvs_journal_note_file(const char *name);
// Notes the bytes at offset of the directory's file name (logistic.model)
// as they are now, old, before the caller overwrites them in place. The
// caller notes each range once per transaction; recovery writes them back
// and syncs the file. A file that is not there when it is rolled back had
// nothing to put back.
void xfilter_kvs_journal_note_bytes(const char *name, uint64_t offset,
                                    std::string_view old);
// The same for many cells of cell_size bytes at base, in one entry: cells
// holds, for each, its index (4 bytes, little-endian) and then its cell_size
// old bytes, the bytes at base + index * cell_size (12 bytes a cell of 8,
// where note_bytes() takes 23).
void xfilter_kvs_journal_note_cells(const char *name, uint64_t base,
                                    uint32_t cell_size, std::string_view cells);
// Writes what was noted since the last flush to the journal and forces it
// to disk. 0, or -1 when it could not (nothing may be changed then); 0
// without a transaction or with nothing new.
int xfilter_kvs_journal_flush(void);
// Why the last flush failed ("journal: " and the system's words), or NULL
// when none did in this transaction.
const char *xfilter_kvs_journal_error(void);
// Ends the transaction: syncs every watched store and removes the journal.
// 0 when the batch is committed (or nothing was journaled); -1 when a store
// could not be synced or the journal removed, which leaves the journal for
// the next opener to roll back.
int xfilter_kvs_journal_commit(void);
// What the transaction changed could not all be put back after a failure:
// from now on nothing more is changed in it (flushes fail), and commit
// leaves the journal, so that the next opener takes the transaction back.
void xfilter_kvs_journal_keep(void);
// Ends the transaction without committing: the journal stays for the next
// opener to roll back.
void xfilter_kvs_journal_abandon(void);

// Replacing whole files as one step (rebuilt databases and status.dat):
// what is to be renamed where, and status.dat's new content (NULL: it
// stays), is journaled and forced to disk first; the caller then renames
// and writes, and ends with xfilter_kvs_journal_replaced(). A kill in
// between leaves the journal, and the next opener finishes the renames.
// Each move is (from, to): base names in dir, from beginning with "." to
// ".new-" (to's own temporary name). False with *error when the journal
// cannot be written (nothing is changed then).
struct XFilterKVSMove {
  std::string from, to;
};
bool xfilter_kvs_journal_replace(const char *dir, const XFilterKVSMove *moves,
                                 size_t n, const std::string *status,
                                 std::string *error);
// The replacement is done: syncs dir and removes the journal.
bool xfilter_kvs_journal_replaced(const char *dir, std::string *error);

// Whether dir holds a journal.
bool xfilter_kvs_journal_exists(const char *dir);

// What xfilter_kvs_journal_recover() did.
enum XFilterKVSRecovery {
  XFILTER_KVS_RECOVERY_NONE = 0,      // no journal: nothing to do
  XFILTER_KVS_RECOVERY_DONE = 1,      // the cut-off batch was taken back
  XFILTER_KVS_RECOVERY_FAILED = 2,    // see *error; the journal stays
  XFILTER_KVS_RECOVERY_REPLACED = 3,  // a cut-off replacement was finished:
                                      // the stores given are now files no
                                      // longer in dir, to be opened again
};

// Rolls back the batch a journal in dir describes: the stores in open[]
// (n of them, open for writing, named as their files: names[i]) are used
// as they are, the others the journal names are opened for writing (a file
// a kill left broken is repaired then), waiting at most timeout seconds for
// their locks. Every noted record and file is put back as it was, the
// stores are synced and the journal is removed. A journal whose last part
// was cut off while it was written covers no change, and that part is
// ignored. REQUIRES: no transaction is active; the caller holds the lock of
// the directory's first store, so that no other writer is at work.
int xfilter_kvs_journal_recover(const char *dir, XFilterKVS *const *open,
                                const char *const *names, size_t n,
                                double timeout, std::string *error);

#endif  // BRENVOK_KVS_JOURNAL_H_
