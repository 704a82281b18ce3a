// The store: a data directory as a whole, with the token databases
// junk.db and clean.db, the learn counters in status.dat, the ledger of
// learned messages seen.db and the logistic scorer's model logistic.model
// (filter/logistic-model.h), learned with the counts. Every program and command
// opens it here, for reading (a shared lock; nothing is created or written) or
// for writing, never waiting for a lock without bound, and learns through it
// (store/learning.h); whole-store care is in store/care.h.
#ifndef BRENVOK_STORE_STORE_H_
#define BRENVOK_STORE_STORE_H_

#include <string>

#include "filter/bayes-db.h"
#include "store/failure.h"
#include "store/ledger.h"

// What a command does with the store.
enum class StoreAccess {
  kNone,   // nothing: it opens what it needs itself, or nothing at all
  kRead,   // reads the databases, shared with other readers
  kWrite,  // learns: the databases and the ledger, exclusively
};

// The paths of a data directory's files.
struct StoreFiles {
  explicit StoreFiles(const std::string &dir);
  std::string dir, junk, clean, status, ledger, model;
};

// Holds the process-wide databases (filter/bayes-db.h) open while it lives,
// and for writing the ledger too.
class Store {
 public:
  Store() = default;
  ~Store() { (void)close(); }
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;

  // Opens the databases in data_dir, waiting at most lock_timeout seconds
  // in all for their locks; writing also opens (and creates) the ledger.
  // Reading a data directory without databases is kMissing; a failure
  // leaves everything closed.
  StoreFailure open(const std::string &data_dir, StoreAccess access,
                    double lock_timeout);
  // Writes what changed to the files, so that a kill after it leaves files
  // that open. kIo when that fails.
  StoreFailure sync();
  // Syncs and closes everything (also done when the object goes, without
  // the result). A store open for writing first has each database that
  // learning grew past its buckets rebuilt (store_grow_buckets(), what it
  // did in notes()). kIo when a file could not be written or closed; a
  // rebuild that failed leaves the database as it was and is told in the
  // message of a successful result.
  StoreFailure close();
  // What close() rebuilt, for a verbose run.
  const std::string &notes() const { return notes_; }

  bool is_open() const { return open_; }
  // Whether a writer waits for this store's locks now: a reader that keeps
  // it open between messages lets it go then.
  bool writer_waiting() const;
  const StoreFiles &files() const { return files_; }
  // The learn counters read when the databases were opened, or as learning
  // changed them since.
  XFilterBayesLearnStatus status() const;
  XFilterKVS *junk() const;
  XFilterKVS *clean() const;
  // Open while the store is open for writing.
  Ledger &ledger() { return ledger_; }

 private:
  bool open_ = false;
  StoreFiles files_{""};
  Ledger ledger_;
  std::string notes_;
};

// The engine of a data directory's store: the one named by
// store_set_engine() when a command line named one, else the one its
// store.conf names, else QDBM. Reads store.conf and makes that engine the
// one stores are opened with; kConfig when store.conf is wrong or names an
// engine this build does not have.
StoreFailure store_select_engine(const std::string &data_dir);
// The engine named on the command line (any case), or "" for store.conf's.
void store_set_engine(const std::string &name);
// Makes the engine store_select_engine() chose last (QDBM before any) the
// one stores are opened with. Every operation on a store calls it first.
void store_use_engine();
// The chosen engine's name ("qdbm", "redis"), whether it is one that many
// hosts share (it keeps the counters with the stores; there is no
// status.dat, no file and no lock), and where its store is, for reports.
const std::string &store_engine_name();
bool store_engine_shared();
std::string store_engine_where(const std::string &data_dir);

// Makes data_dir the mail library's settings directory, so that its
// temporary files go to data_dir/tmp as brenvok's do. Writing also creates
// data_dir; reading only adds a missing tmp to an existing data_dir.
void prepare_data_dir(const std::string &data_dir, StoreAccess access);

#endif  // BRENVOK_STORE_STORE_H_
