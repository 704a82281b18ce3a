#include "store/store.h"

#include "filter/logistic-model.h"
#include "kvs/data-dir.h"
#include "kvs/journal.h"
#include "kvs/kvs.h"
#include "kvs/store-config.h"
#include "kvs/turnstile.h"
#include "store/care.h"
#include "util/lib-dirs.h"

StoreFiles::StoreFiles(const std::string &d)
    : dir(d),
      junk(d + "/" + kJunkDbName),
      clean(d + "/" + kCleanDbName),
      status(d + "/" + kStatusFileName),
      ledger(d + "/" + kLedgerFileName),
      model(d + "/" + kModelFileName) {}

namespace {

struct EngineChoice {
  std::string asked;  // on the command line
  std::string name = "qdbm";
  StoreConfig config;
};

EngineChoice &choice() {
  static EngineChoice c;
  return c;
}

}  // namespace

void store_set_engine(const std::string &name) { choice().asked = name; }

StoreFailure store_select_engine(const std::string &data_dir) {
  EngineChoice &c = choice();
  std::string why;
  StoreConfig config;
  if (!xfilter_kvs_read_store_config(data_dir.c_str(), &config, &why))
    return {StoreError::kConfig, why};
  std::string name = c.asked.empty() ? config.engine : c.asked;
  if (!xfilter_kvs_engine_known(name))
    return {StoreError::kConfig,
            "engine '" + name + "' is not one of this build (" +
                (xfilter_kvs_redis_available() ? "qdbm, redis" : "qdbm") + ")"};
  char *l = g_ascii_strdown(name.c_str(), -1);
  c.name = l;
  g_free(l);
  c.config = config;
  store_use_engine();
  return {};
}

void store_use_engine() {
  const EngineChoice &c = choice();
  xfilter_kvs_use_engine(c.name, c.config);
}

const std::string &store_engine_name() { return choice().name; }

bool store_engine_shared() { return choice().name == "redis"; }

std::string store_engine_where(const std::string &data_dir) {
  const EngineChoice &c = choice();
  if (store_engine_shared())
    return "redis " + c.config.redis.server + " namespace " + c.config.redis.ns;
  return "qdbm " + data_dir;
}

void prepare_data_dir(const std::string &data_dir, StoreAccess access) {
  if (access == StoreAccess::kWrite) {
    xfilter_utils_prepare_data_dir(data_dir.c_str());
    return;
  }
  set_settings_dir(data_dir.c_str());
  // Text extraction decodes bodies through temporary files in tmp; without
  // it a reader would see other tokens than brenvok does.
  if (is_directory(data_dir.c_str())) xfilter_utils_make_dir(get_temp_dir());
}

namespace {

StoreFailure databases_failure(int error, const std::string &dir,
                               bool reading) {
  // A file that may not be opened, or a status.dat that cannot be read or is
  // no status file (which a writer must not replace), is named.
  const XFilterBayesDbProblem &problem = xfilter_bayes_db_problem();
  // A cut-off batch that could not be taken back is told as such, with why
  // (a file this user may not write, say).
  if (error == XFILTER_KVS_OPEN_UNAVAILABLE)
    return {StoreError::kUnavailable,
            std::string("the store cannot be reached: ") +
                xfilter_kvs_engine_last_error() + "; check that the server " +
                dir + "/store.conf names is running and answers"};
  if (error == XFILTER_KVS_OPEN_MISSING && store_engine_shared())
    return {StoreError::kMissing, "no store at " + store_engine_where(dir) +
                                      " (learn some messages first, or check " +
                                      dir + "/store.conf)"};
  if (error == XFILTER_KVS_OPEN_UNRECOVERED)
    return {problem.denied ? StoreError::kPermission : StoreError::kBroken,
            "a learning run in " + dir +
                " was cut off and what it half wrote cannot be taken back (" +
                xfilter_bayes_db_recovery_error() +
                "); run \"brenvok-mail check\" as the owner of the databases"};
  if (error != XFILTER_KVS_OPEN_OK && !problem.path.empty() &&
      (problem.denied || problem.status_file))
    return {problem.denied ? StoreError::kPermission : StoreError::kIo,
            problem.message()};
  switch (error) {
    case XFILTER_KVS_OPEN_OK:
      return {};
    case XFILTER_KVS_OPEN_BUSY:
      return {StoreError::kBusy,
              "the databases in " + dir + " are busy, try again later"};
    case XFILTER_KVS_OPEN_INTERRUPTED:
      return {StoreError::kInterrupted,
              "interrupted while waiting for the databases in " + dir};
    case XFILTER_KVS_OPEN_MISSING:
      return {StoreError::kMissing,
              "no databases in " + dir +
                  " (learn some messages first, or check --data-dir)"};
    case XFILTER_KVS_OPEN_BROKEN:
      return {StoreError::kBroken,
              "a database in " + dir + " is broken; run \"brenvok-mail " +
                  (store_engine_shared() ? "check" : "repair") + "\""};
    default:
      break;
  }
  return {reading ? StoreError::kIo : StoreError::kCannotCreate,
          "cannot open the databases in " + dir};
}

}  // namespace

StoreFailure Store::open(const std::string &data_dir, StoreAccess access,
                         double lock_timeout) {
  if (open_ || access == StoreAccess::kNone) return {};
  files_ = StoreFiles(data_dir);
  if (StoreFailure f = store_select_engine(data_dir); !f.ok()) return f;
  prepare_data_dir(data_dir, access);
  bool reading = access == StoreAccess::kRead;
  gint64 started = g_get_monotonic_time();
  int result = xfilter_bayes_db_open(
      data_dir.c_str(), reading ? XFILTER_KVS_READ : XFILTER_KVS_WRITE,
      lock_timeout);
  if (StoreFailure f = databases_failure(result, data_dir, reading); !f.ok())
    return f;
  open_ = true;
  logistic_model_attach(data_dir, store_engine_shared()
                                      ? store_engine_where(data_dir)
                                      : std::string());
  if (reading) return {};
  double left = lock_timeout;
  if (lock_timeout >= 0)
    left = std::max(0.0, lock_timeout - static_cast<double>(
                                            g_get_monotonic_time() - started) /
                                            G_USEC_PER_SEC);
  StoreFailure f = ledger_.open(files_.ledger, true, left);
  if (!f.ok()) {
    (void)close();
  }
  return f;
}

StoreFailure Store::sync() {
  if (!open_) return {};
  bool ok = xfilter_bayes_db_sync() == 0;
  if (!ledger_.sync()) ok = false;
  if (ok) return {};
  return {StoreError::kIo, "cannot write the databases in " + files_.dir};
}

StoreFailure Store::close() {
  if (!open_) return {};
  open_ = false;
  logistic_model_detach();
  bool writing = ledger_.is_open();
  // The ledger is synced before it closes; committing syncs the databases.
  bool ok = !writing || ledger_.sync();
  if (!ledger_.close()) ok = false;
  // Everything synced, the batch is committed; a store that could not be
  // written leaves it journaled, to be taken back by the next opener.
  if (writing) {
    if (ok)
      ok = xfilter_bayes_db_commit() == 0;
    else
      xfilter_kvs_journal_abandon();
  }
  // What learning left on disk is whole now: a database it grew past its
  // buckets is rebuilt before the locks go.
  StoreFailure grown;
  if (ok && writing && !store_engine_shared())
    grown = store_grow_buckets(files_, junk(), clean(), &notes_);
  if (xfilter_bayes_db_done() != 0) ok = false;
  if (!ok)
    return {StoreError::kIo, "cannot write the databases in " + files_.dir};
  // What was learned is in the store either way.
  return {StoreError::kNone, grown.message};
}

XFilterBayesLearnStatus Store::status() const {
  XFilterBayesLearnStatus status = {};
  xfilter_bayes_get_learn_status(&status);
  return status;
}

bool Store::writer_waiting() const {
  return open_ && Turnstile::writer_waiting(files_.dir.c_str());
}

XFilterKVS *Store::junk() const { return xfilter_bayes_db_junk_store(); }
XFilterKVS *Store::clean() const { return xfilter_bayes_db_clean_store(); }
