#include "store/care.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "filter/logistic-model.h"
#include "kvs/data-dir.h"
#include "kvs/journal.h"
#include "kvs/kvs-redis.h"
#include "kvs/kvs.h"
#include "store/ledger.h"
#include "store/status-file.h"
#include "util/fd-io.h"

namespace {

// A record's value as a count; 0 for a value that is not one.
int decode_count(std::string_view value) {
  int count = 0;
  return xfilter_kvs_decode_int(value.data(), static_cast<int>(value.size()),
                                &count)
             ? count
             : 0;
}

std::string base_name(const std::string &path) {
  char *b = g_path_get_basename(path.c_str());
  std::string out = b;
  g_free(b);
  return out;
}

// The sum of counts as brenvok computes it: 32 bits that wrap.
int wrapped(int64_t sum) {
  return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(sum)));
}

// The failure of opening path with access, for which the store gave error.
CareResult open_failure(const std::string &path, int error, int access) {
  bool creating = access == XFILTER_KVS_CREATE || access == XFILTER_KVS_WRITE;
  // A server's own words say which server and why.
  StoreFailure f = store_open_failure(error, path,
                                      error == XFILTER_KVS_OPEN_UNAVAILABLE
                                          ? xfilter_kvs_engine_last_error()
                                          : "",
                                      creating);
  return {f.code, "", f.message + "\n"};
}

// A store opened for care: readers share the lock; writers never create a
// database nor repair one (that is repair's own work).
XFilterKVSPtr open_for_care(const std::string &path, int access, double timeout,
                            CareResult *failure) {
  int error = XFILTER_KVS_OPEN_OK;
  XFilterKVSPtr kvs(xfilter_kvs_open_sized(path.c_str(), access, timeout,
                                           XFILTER_KVS_FEW_RECORDS, &error));
  if (kvs == nullptr) *failure = open_failure(path, error, access);
  return kvs;
}

XFilterKVSInfo info_of(XFilterKVS *kvs) {
  XFilterKVSInfo info;
  xfilter_kvs_info(kvs, &info);
  return info;
}

CareResult io_failure(const std::string &message) {
  CareResult r;
  r.code = StoreError::kIo;
  r.error = message + "\n";
  return r;
}

// Both token databases, opened in brenvok's order (junk, then clean), so
// that two programs waiting for each other never deadlock, and the counters
// of status.dat read while both are locked. An operation that writes the
// store writes status.dat anew, and so fails on one that is no status file;
// one that rebuilds status.dat leaves it unread (counters all zero).
struct OpenStore {
  XFilterKVSPtr junk, clean;
  XFilterBayesLearnStatus counters = {};
  CareResult failure;       // code set when not open
  bool shared = false;      // a store on a server (store_engine_shared())
  long long revision = -1;  // its revision when it was opened

  OpenStore(const StoreFiles &files, int access, double timeout,
            bool rebuilding_status = false) {
    if (StoreFailure chosen = store_select_engine(files.dir); !chosen.ok()) {
      failure = {chosen.code, "", chosen.message + "\n"};
      return;
    }
    if (store_engine_shared()) {
      open_shared(files, access, timeout);
      return;
    }
    // A batch or a replacement that a kill cut off is put right first, as
    // every run that opens the store does.
    for (int tries = 0;; tries++) {
      junk = open_for_care(files.junk, access, timeout, &failure);
      if (junk == nullptr) return;
      clean = open_for_care(files.clean, access, timeout, &failure);
      if (clean == nullptr) return;
      if (!xfilter_kvs_journal_exists(files.dir.c_str()) || tries == 2) break;
      clean.reset();
      junk.reset();
      if (int error = xfilter_bayes_db_open(files.dir.c_str(),
                                            XFILTER_KVS_WRITE, timeout)) {
        failure = {
            StoreError::kBroken, "",
            store_open_failure(error, files.dir, "", false).message +
                (error == XFILTER_KVS_OPEN_UNRECOVERED
                     ? std::string(": ") + xfilter_bayes_db_recovery_error()
                     : std::string()) +
                "\n"};
        return;
      }
      if (xfilter_bayes_db_done() != 0) {
        failure = io_failure(files.dir + ": cannot write the databases");
        return;
      }
    }
    if (rebuilding_status) return;
    StoreFailure read = read_status_file(
        files.status, &counters,
        access == XFILTER_KVS_READ ? StatusUse::kRead : StatusUse::kReplace);
    if (!read.ok()) failure = {read.code, "", read.message + "\n"};
  }

  // A store on a server: no journal, no status.dat; the counters and the
  // revision come from the store itself.
  void open_shared(const StoreFiles &files, int access, double timeout) {
    junk = open_for_care(files.junk, access, timeout, &failure);
    if (junk != nullptr)
      clean = open_for_care(files.clean, access, timeout, &failure);
    if (clean == nullptr) {
      junk.reset();
      if (failure.code == StoreError::kMissing)
        failure.error =
            "brenvok-mail: no store at " + store_engine_where(files.dir) + "\n";
      return;
    }
    XFilterKVSCounters j, c;
    xfilter_kvs_counters(junk.get(), &j);
    xfilter_kvs_counters(clean.get(), &c);
    counters = {j.words, c.words, j.messages, c.messages};
    revision = c.revision;
    shared = true;
  }
  bool ok() const { return failure.code == StoreError::kNone; }
};

// The counts of both databases by token, sorted bytewise.
using TokenCounts = std::map<std::string, std::pair<int, int>>;

// Walks db into counts (first or second of each pair). Records that are not
// positive 4-byte counts are left out and named in *error.
bool collect(XFilterKVS *db, const std::string &name, bool junk,
             TokenCounts *counts, std::string *error) {
  return xfilter_kvs_walk(
             db, [&](std::string_view key, std::string_view value) {
               int count = value.size() == 4 ? decode_count(value) : 0;
               if (value.size() != 4 || count <= 0) {
                 *error += name + ": record \"" + dump_escape(key) +
                           "\" is not a count; left out\n";
                 return true;
               }
               auto &pair = (*counts)[std::string(key)];
               (junk ? pair.first : pair.second) = count;
               return true;
             }) == 0;
}

// Walks both databases into counts; false when one cannot be read.
bool collect_both(OpenStore &store, TokenCounts *counts, std::string *bad) {
  return collect(store.junk.get(), kJunkDbName, true, counts, bad) &&
         collect(store.clean.get(), kCleanDbName, false, counts, bad);
}

// A new Depot file beside path, for a rebuilt store. The name is unique and
// begins with a dot, so that nothing takes it for a store.
std::string new_file_beside(const std::string &path) {
  char *dir = g_path_get_dirname(path.c_str());
  std::string tmpl = std::string(dir) + "/." + base_name(path) + ".new-XXXXXX";
  g_free(dir);
  int fd = g_mkstemp(tmpl.data());
  if (fd < 0) return "";
  close(fd);
  return tmpl;
}

// Removes what a rebuild killed before its end left behind. Only a run
// holding both databases' locks rebuilds, and this one holds them now, so
// every such file is a leftover.
void remove_leftovers(const std::string &dir) {
  GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
  if (d == nullptr) return;
  while (const char *name = g_dir_read_name(d)) {
    std::string n = name;
    if (n.starts_with(".junk.db.new-") || n.starts_with(".clean.db.new-") ||
        n.starts_with(".seen.db.new-") ||
        n.starts_with(std::string(".") + kModelFileName + ".new-"))
      g_unlink((dir + "/" + n).c_str());
  }
  g_dir_close(d);
}

std::string sizes_line(const std::string &name, XFilterKVS *db) {
  XFilterKVSInfo info = info_of(db);
  return name + ": " + std::to_string(info.bytes) + " bytes, " +
         std::to_string(info.records) + " records, " +
         std::to_string(info.buckets) + " buckets";
}

// The bytes of a whole model: its header, then its table.
std::string model_bytes(const DumpModel &model) {
  std::vector<LogisticCell> table(size_t{1} << kLogisticTableBits);
  for (const DumpCell &c : model.cells) table[c.bucket] = {c.w, c.g};
  std::string out = logistic_header(model.junk_learned, model.clean_learned);
  out.append(reinterpret_cast<const char *>(table.data()),
             table.size() * sizeof(LogisticCell));
  return out;
}

// A rebuilt pair of databases waiting to replace the old ones. The new
// stores stay open, and so locked, until they are in place.
class Rebuild {
 public:
  // For a store on a server (store.shared) the new contents are gathered
  // here and put in place of the old ones in one step of the server,
  // provided the store has not changed since store was opened.
  Rebuild(const StoreFiles &files, const OpenStore &store)
      : files_(files),
        shared_(store.shared),
        revision_(store.revision),
        old_junk_(store.junk.get()),
        old_clean_(store.clean.get()) {}
  // Whatever was not renamed into place goes.
  ~Rebuild() {
    junk_.reset();
    clean_.reset();
    for (const std::string &path :
         {junk_path_, clean_path_, ledger_path_, model_path_})
      if (!path.empty()) g_unlink(path.c_str());
  }

  // Makes commit() put model in place of the data directory's model as
  // well (a model that is not present: one that learned nothing). model
  // must live until then.
  void replace_model(const DumpModel *model) { model_ = model; }

  // Starts both new stores: empty ones laid out for junk_records and
  // clean_records records.
  bool start_empty(int junk_records, int clean_records, std::string *error) {
    if (shared_) return true;
    if (!name_new_files(error)) return false;
    junk_.reset(xfilter_kvs_create(junk_path_.c_str(), junk_records));
    clean_.reset(xfilter_kvs_create(clean_path_.c_str(), clean_records));
    return opened(error, "cannot create a database");
  }

  // Starts both new stores as the old ones rebuilt with buckets buckets
  // (0: for their records), without the tokens keep turns down.
  bool start_from(OpenStore *old, int buckets,
                  const std::function<bool(std::string_view)> &keep,
                  std::string *error) {
    if (shared_) {
      for (auto [db, out] : {std::pair{old->junk.get(), &junk_records_},
                             std::pair{old->clean.get(), &clean_records_}}) {
        if (xfilter_kvs_walk(db, [&, out = out](std::string_view key,
                                                std::string_view value) {
              if (!keep || keep(key)) out->emplace_back(key, value);
              return true;
            }) != 0) {
          *error = store_engine_where(files_.dir) +
                   ": cannot be read: " + xfilter_kvs_last_error(db);
          return false;
        }
      }
      return true;
    }
    if (!name_new_files(error)) return false;
    junk_.reset(xfilter_kvs_rebuild(old->junk.get(), junk_path_.c_str(),
                                    buckets, keep));
    if (junk_ != nullptr)
      clean_.reset(xfilter_kvs_rebuild(old->clean.get(), clean_path_.c_str(),
                                       buckets, keep));
    return opened(error, "cannot rebuild a database");
  }

  // Adds a token with its counts (0: none in that store) to the new
  // stores. False when it cannot be written.
  bool put(const std::string &token, int junk_count, int clean_count) {
    if (shared_) {
      unsigned char buf[XFILTER_KVS_INT_SIZE];
      auto value = [&buf](int count) {
        xfilter_kvs_encode_int(count, buf);
        return std::string(reinterpret_cast<char *>(buf), sizeof(buf));
      };
      if (junk_count > 0) junk_records_.emplace_back(token, value(junk_count));
      if (clean_count > 0)
        clean_records_.emplace_back(token, value(clean_count));
      return true;
    }
    return (junk_count <= 0 ||
            xfilter_kvs_put_count(junk_.get(), token, junk_count) == 0) &&
           (clean_count <= 0 ||
            xfilter_kvs_put_count(clean_.get(), token, clean_count) == 0);
  }
  // What the new store holds, for a report line: "junk.db: ...".
  std::string sizes(bool junk) {
    const char *name = junk ? kJunkDbName : kCleanDbName;
    if (shared_)
      return std::string(name) + ": " +
             std::to_string((junk ? junk_records_ : clean_records_).size()) +
             " records";
    return sizes_line(name, junk ? junk_.get() : clean_.get());
  }
  // The words of the engine of the new stores for its last failure.
  const char *last_error() {
    return xfilter_kvs_last_error(shared_ ? old_junk_ : junk_.get());
  }
  // Whether commit() failed because the store changed meanwhile.
  bool changed() const { return changed_; }

  // Forces the new stores to disk and puts them in place of the old ones
  // with status.dat holding counters (and, with empty_ledger, an empty
  // ledger in place of the old one) as one step: what is to be renamed is
  // journaled first, so that a kill leaves all of it old or, once the next
  // run has finished the renames, all new. Only then are the new stores'
  // locks let go. The caller still holds the old ones' locks, so no run
  // sees a mix.
  bool commit(const XFilterBayesLearnStatus &counters, std::string *error,
              bool empty_ledger = false) {
    if (shared_) return commit_shared(counters, error, empty_ledger);
    if (xfilter_kvs_sync(junk_.get()) != 0 ||
        xfilter_kvs_sync(clean_.get()) != 0) {
      *error = files_.dir + ": cannot write a database: " +
               xfilter_kvs_last_error(junk_.get());
      return false;
    }
    std::vector<XFilterKVSMove> moves = {
        {base_name(junk_path_), kJunkDbName},
        {base_name(clean_path_), kCleanDbName}};
    if (empty_ledger) {
      ledger_path_ = new_file_beside(files_.ledger);
      XFilterKVS *ledger = ledger_path_.empty()
                               ? nullptr
                               : xfilter_kvs_create(ledger_path_.c_str(),
                                                    XFILTER_KVS_FEW_RECORDS);
      if (ledger == nullptr || xfilter_kvs_close(ledger) != 0) {
        *error = files_.ledger + ": cannot be emptied";
        return false;
      }
      moves.push_back({base_name(ledger_path_), kLedgerFileName});
    }
    if (model_ != nullptr) {
      if (!write_model(error)) return false;
      moves.push_back({base_name(model_path_), kModelFileName});
    }
    std::string status = xfilter_bayes_format_status(counters);
    if (!xfilter_kvs_journal_replace(files_.dir.c_str(), moves.data(),
                                     moves.size(), &status, error))
      return false;
    bool ok = xfilter_kvs_replace(junk_.get(), files_.junk.c_str()) == 0;
    if (!ok) *error = files_.junk + ": rename: " + g_strerror(errno);
    if (ok) {
      junk_path_.clear();
      ok = xfilter_kvs_replace(clean_.get(), files_.clean.c_str()) == 0;
      if (!ok) *error = files_.clean + ": rename: " + g_strerror(errno);
    }
    if (ok) {
      clean_path_.clear();
      if (empty_ledger) {
        ok = rename(ledger_path_.c_str(), files_.ledger.c_str()) == 0;
        if (!ok) *error = files_.ledger + ": rename: " + g_strerror(errno);
        if (ok) ledger_path_.clear();
      }
    }
    if (ok && model_ != nullptr) {
      ok = rename(model_path_.c_str(), files_.model.c_str()) == 0;
      if (!ok) *error = files_.model + ": rename: " + g_strerror(errno);
      if (ok) model_path_.clear();
    }
    if (ok) ok = write_status_file(files_.status, counters, error);
    // A step that could not be finished stays journaled, for the next run
    // to finish.
    if (ok) ok = xfilter_kvs_journal_replaced(files_.dir.c_str(), error);
    bool closed = xfilter_kvs_close(junk_.release()) == 0;
    if (xfilter_kvs_close(clean_.release()) != 0) closed = false;
    if (!closed) {
      if (ok) *error = files_.dir + ": closing a database failed";
      ok = false;
    }
    return ok;
  }

 private:
  // Writes the model to be put in place to a new file beside the old one,
  // forced to disk.
  bool write_model(std::string *error) {
    model_path_ = new_file_beside(files_.model);
    std::vector<LogisticCell> table(size_t{1} << kLogisticTableBits);
    for (const DumpCell &c : model_->cells) table[c.bucket] = {c.w, c.g};
    std::string header =
        logistic_header(model_->junk_learned, model_->clean_learned);
    int fd = model_path_.empty()
                 ? -1
                 : open(model_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool ok =
        fd >= 0 && fd_write_all(fd, header) &&
        fd_write_all(fd, table.data(), table.size() * sizeof(LogisticCell)) &&
        fsync(fd) == 0;
    int saved = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
      ok = false;
      saved = errno;
    }
    if (!ok)
      *error = files_.model + ": cannot be written: " + g_strerror(saved);
    return ok;
  }

  bool name_new_files(std::string *error) {
    remove_leftovers(files_.dir);
    junk_path_ = new_file_beside(files_.junk);
    clean_path_ = new_file_beside(files_.clean);
    if (junk_path_.empty() || clean_path_.empty()) {
      *error = files_.dir + ": cannot create a file: " + g_strerror(errno);
      return false;
    }
    return true;
  }
  bool opened(std::string *error, const char *what) {
    if (junk_ != nullptr && clean_ != nullptr) return true;
    *error = files_.dir + ": " + what;
    return false;
  }

  bool commit_shared(const XFilterBayesLearnStatus &counters,
                     std::string *error, bool empty_ledger) {
    // The model goes in place (or away) in the same step as the counts.
    if (model_ != nullptr)
      xfilter_kvs_redis_model_stage_replace(
          model_->present ? model_bytes(*model_) : std::string());
    XFilterKVSContents items[] = {
        {old_junk_,
         &junk_records_,
         {counters.junk_words, counters.junk_learned_num, -1}},
        {old_clean_,
         &clean_records_,
         {counters.nojunk_words, counters.nojunk_learned_num, -1}},
    };
    int r = xfilter_kvs_replace_contents(items, 2, empty_ledger, revision_);
    if (r == 0) return true;
    changed_ = r == -2;
    *error = changed_
                 ? store_engine_where(files_.dir) +
                       ": the store changed meanwhile (a run learned); "
                       "nothing was changed, try again"
                 : store_engine_where(files_.dir) + ": cannot be replaced: " +
                       xfilter_kvs_last_error(old_junk_);
    return false;
  }

  const StoreFiles &files_;
  bool shared_ = false;
  long long revision_ = -1;
  XFilterKVS *old_junk_ = nullptr, *old_clean_ = nullptr;
  std::vector<std::pair<std::string, std::string>> junk_records_,
      clean_records_;
  bool changed_ = false;
  std::string junk_path_, clean_path_, ledger_path_, model_path_;
  const DumpModel *model_ = nullptr;
  XFilterKVSPtr junk_, clean_;
};

// The failure of a rebuild's commit: busy when the store changed meanwhile.
CareResult commit_failure(const Rebuild &rebuild, const std::string &error) {
  CareResult r;
  r.code = rebuild.changed() ? StoreError::kBusy : StoreError::kIo;
  r.error = error + "\n";
  return r;
}

bool add_overflows(int a, int b) {
  return static_cast<int64_t>(a) + b > INT_MAX;
}

CareResult data_error(std::string message) {
  CareResult r;
  r.code = StoreError::kData;
  r.error = std::move(message) + "\n";
  return r;
}

// A dump merged with or standing for the counts to load.
bool merge_into(TokenCounts *counts, XFilterBayesLearnStatus *counters,
                const Dump &dump, std::string *error) {
  const XFilterBayesLearnStatus &d = dump.counters;
  struct {
    const char *name;
    int *to;
    int add;
  } sums[] = {
      {"junk_words_sum", &counters->junk_words, d.junk_words},
      {"junk_learn_count", &counters->junk_learned_num, d.junk_learned_num},
      {"clean_words_sum", &counters->nojunk_words, d.nojunk_words},
      {"clean_learn_count", &counters->nojunk_learned_num,
       d.nojunk_learned_num},
  };
  for (auto &s : sums) {
    if (add_overflows(*s.to, s.add)) {
      *error = std::string(s.name) + ": " + std::to_string(*s.to) + " + " +
               std::to_string(s.add) + " is beyond 2147483647";
      return false;
    }
  }
  for (auto &s : sums) *s.to += s.add;
  for (const DumpRecord &r : dump.records) {
    auto &pair = (*counts)[r.token];
    if (add_overflows(pair.first, r.junk) ||
        add_overflows(pair.second, r.clean)) {
      *error = "token \"" + dump_escape(r.token) +
               "\": the merged count is beyond 2147483647";
      return false;
    }
    pair.first += r.junk;
    pair.second += r.clean;
  }
  return true;
}

}  // namespace

namespace {

// The cells of an open model that are not all zero, with its counts.
void take_model(const LogisticModel &file, DumpModel *model) {
  model->present = true;
  model->junk_learned = file.junk_learned();
  model->clean_learned = file.clean_learned();
  const LogisticCell *cells = file.cells();
  for (uint32_t b = 0; b < (1u << kLogisticTableBits); b++)
    if (cells[b].w != 0 || cells[b].g != 0)
      model->cells.push_back({b, cells[b].w, cells[b].g});
}

// The model of the data directory, when it has one; false with *why when
// its file cannot be read or is not a model.
bool read_model(const StoreFiles &files, DumpModel *model, std::string *why) {
  *model = DumpModel{};
  LogisticModel file;
  if (!file.open(files.model, false, why, false)) return false;
  if (file.cells() != nullptr) take_model(file, model);
  return true;
}

// The model of a store on a server, when the key is there: as
// read_model(), *lost telling a server that could not be read.
bool read_server_model(const StoreFiles &files, DumpModel *model,
                       std::string *why, bool *lost) {
  *model = DumpModel{};
  *lost = false;
  std::string bytes;
  long long revision = 0;
  const std::string where = store_engine_where(files.dir);
  if (xfilter_kvs_redis_model_read(&bytes, &revision) != 0) {
    *why = where + ": cannot be read: " + xfilter_kvs_engine_last_error();
    *lost = true;
    return false;
  }
  if (bytes.empty()) return true;
  LogisticModel held;
  if (!held.open_bytes(std::move(bytes), where + ", model", why)) return false;
  take_model(held, model);
  return true;
}

}  // namespace

CareResult store_read(const StoreFiles &files, double timeout, Dump *dump) {
  *dump = Dump{};
  OpenStore store(files, XFILTER_KVS_READ, timeout);
  if (!store.ok()) return store.failure;
  CareResult r;
  dump->counters = store.counters;
  TokenCounts counts;
  if (!collect_both(store, &counts, &r.error))
    return io_failure(files.dir + ": a database could not be read to its end");
  if (!r.error.empty()) r.code = StoreError::kData;
  dump->records.reserve(counts.size());
  for (auto &[token, pair] : counts)
    dump->records.push_back({token, pair.first, pair.second});
  std::string why;
  bool lost = false;
  if (store.shared ? !read_server_model(files, &dump->model, &why, &lost)
                   : !read_model(files, &dump->model, &why)) {
    if (lost) return io_failure(why);
    r.error += why + ": the dump is written without the model\n";
    r.code = StoreError::kData;
  }
  return r;
}

std::string format_dump(const Dump &dump) {
  std::string out =
      std::string(dump.model.present ? kDumpHeaderWithModel : kDumpHeader) +
      "\n";
  out += dump_status_line(dump.counters);
  if (dump.model.present) out += dump_model_line(dump.model);
  for (const DumpRecord &record : dump.records) out += dump_record_line(record);
  for (const DumpCell &cell : dump.model.cells) out += dump_cell_line(cell);
  return out;
}

CareResult store_load(const StoreFiles &files, const Dump &dump, LoadMode mode,
                      double timeout) {
  if (g_mkdir_with_parents(files.dir.c_str(), 0700) != 0)
    return {StoreError::kCannotCreate, "",
            files.dir + ": " + g_strerror(errno) + "\n"};
  OpenStore store(files, XFILTER_KVS_CREATE, timeout);
  if (!store.ok()) return store.failure;

  XFilterBayesLearnStatus counters = store.counters;
  std::string error;
  TokenCounts counts;
  if (mode == LoadMode::kIntoEmpty &&
      (info_of(store.junk.get()).records > 0 ||
       info_of(store.clean.get()).records > 0 ||
       !(counters == XFilterBayesLearnStatus{})))
    return {StoreError::kUsage, "",
            files.dir +
                ": the store is not empty: load it with --merge or "
                "--replace\n"};
  if (mode == LoadMode::kMerge) {
    std::string bad;
    if (!collect_both(store, &counts, &bad))
      return io_failure(files.dir +
                        ": a database could not be read to its end");
    if (!bad.empty())
      return data_error(bad + files.dir +
                        ": the store holds records that are not counts; run "
                        "\"brenvok-mail repair --fix-status\" first");
  } else {
    counters = XFilterBayesLearnStatus{};
  }
  if (!merge_into(&counts, &counters, dump, &error)) return data_error(error);

  int junk_records = 0, clean_records = 0;
  for (const auto &[token, pair] : counts) {
    junk_records += pair.first > 0;
    clean_records += pair.second > 0;
  }
  Rebuild rebuild(files, store);
  if (!rebuild.start_empty(junk_records, clean_records, &error))
    return {StoreError::kCannotCreate, "", error + "\n"};
  // The model is loaded with the counts it learned with; merging keeps the
  // store's own, and a dump without one replaces the store's with one that
  // learned nothing.
  // On a server the key is replaced, or removed, in the step that puts
  // the counts in place.
  bool model_here = mode != LoadMode::kMerge &&
                    (dump.model.present || store.shared ||
                     g_file_test(files.model.c_str(), G_FILE_TEST_EXISTS));
  if (model_here) rebuild.replace_model(&dump.model);
  for (const auto &[token, pair] : counts) {
    if (!rebuild.put(token, pair.first, pair.second))
      return io_failure(files.dir +
                        ": cannot write a database: " + rebuild.last_error());
  }
  // The ledger names messages that the replaced store counted: kept, it
  // would make learn skip them although the new store never counted them.
  bool empty_ledger =
      mode != LoadMode::kMerge &&
      (store.shared || g_file_test(files.ledger.c_str(), G_FILE_TEST_EXISTS));
  if (!rebuild.commit(counters, &error, empty_ledger))
    return commit_failure(rebuild, error);
  CareResult r;
  r.report = "loaded " + std::to_string(dump.records.size()) +
             " tokens: " + std::to_string(junk_records) + " in junk.db, " +
             std::to_string(clean_records) + " in clean.db\n";
  if (model_here && dump.model.present)
    r.report += "loaded the model: " + std::to_string(dump.model.cells.size()) +
                " buckets, " + std::to_string(dump.model.junk_learned) +
                " junk and " + std::to_string(dump.model.clean_learned) +
                " clean messages learned\n";
  else if (dump.model.present)
    r.report += "the dump's model was not merged: the store keeps its own\n";
  return r;
}

namespace {

// compact and repair work on Depot's files; a store on a server has none.
CareResult files_only(const StoreFiles &files, const char *what) {
  if (StoreFailure chosen = store_select_engine(files.dir); !chosen.ok())
    return {chosen.code, "", chosen.message + "\n"};
  if (!store_engine_shared()) return {};
  return {StoreError::kNotHere, "",
          std::string(what) +
              " works on the files of a QDBM store; the store "
              "at " +
              store_engine_where(files.dir) + " is kept by its Redis server\n"};
}

}  // namespace

CareResult store_compact(const StoreFiles &files, int buckets, double timeout) {
  if (CareResult r = files_only(files, "compact"); r.code != StoreError::kNone)
    return r;
  OpenStore store(files, XFILTER_KVS_UPDATE, timeout);
  if (!store.ok()) return store.failure;
  XFilterBayesLearnStatus counters = store.counters;
  std::string error;

  CareResult r;
  std::string before_junk = sizes_line(kJunkDbName, store.junk.get());
  std::string before_clean = sizes_line(kCleanDbName, store.clean.get());
  Rebuild rebuild(files, store);
  if (!rebuild.start_from(&store, buckets, {}, &error))
    return io_failure(error + ": " + xfilter_kvs_last_error(store.junk.get()));
  r.report = "before: " + before_junk + "\n" + "before: " + before_clean +
             "\n" + "after:  " + rebuild.sizes(true) + "\n" +
             "after:  " + rebuild.sizes(false) + "\n";
  if (!rebuild.commit(counters, &error)) return commit_failure(rebuild, error);
  return r;
}

CareResult store_prune(const StoreFiles &files, const PruneOptions &options,
                       double timeout) {
  OpenStore store(files, XFILTER_KVS_UPDATE, timeout);
  if (!store.ok()) return store.failure;
  XFilterBayesLearnStatus counters = store.counters;
  std::string error;
  TokenCounts counts;
  std::string bad;
  if (!collect_both(store, &counts, &bad))
    return io_failure(files.dir + ": a database could not be read to its end");

  std::set<std::string_view> doomed;
  int64_t junk_removed = 0, clean_removed = 0;
  for (const auto &entry : counts) {
    const auto &[token, pair] = entry;
    int64_t total = static_cast<int64_t>(pair.first) + pair.second;
    int length = static_cast<int>(std::min<size_t>(token.size(), INT_MAX));
    if (total <= options.max_count || length < options.min_length ||
        length > options.max_length) {
      doomed.insert(token);
      junk_removed += pair.first;
      clean_removed += pair.second;
    }
  }

  Rebuild rebuild(files, store);
  auto keep = [&doomed](std::string_view key) {
    return doomed.count(key) == 0;
  };
  if (!rebuild.start_from(&store, options.buckets, keep, &error))
    return io_failure(error + ": " + xfilter_kvs_last_error(store.junk.get()));
  counters.junk_words = wrapped(counters.junk_words - junk_removed);
  counters.nojunk_words = wrapped(counters.nojunk_words - clean_removed);

  CareResult r;
  r.report = "pruned " + std::to_string(doomed.size()) + " of " +
             std::to_string(counts.size()) + " tokens (" +
             std::to_string(junk_removed) + " junk and " +
             std::to_string(clean_removed) + " clean occurrences)\n" +
             rebuild.sizes(true) + "\n" + rebuild.sizes(false) + "\n";
  if (!rebuild.commit(counters, &error)) return commit_failure(rebuild, error);
  r.error = bad;
  return r;
}

namespace {

struct DatabaseFacts {
  int64_t sum = 0;
  int records = 0;
  int faults = 0;
};

// Walks a database for check: counts, sums and reports what is not a count.
bool inspect(XFilterKVS *db, const std::string &name, DatabaseFacts *facts,
             std::string *report) {
  return xfilter_kvs_walk(
             db, [&](std::string_view key, std::string_view value) {
               facts->records++;
               if (value.size() != 4) {
                 facts->faults++;
                 *report += name + ": record \"" + dump_escape(key) +
                            "\" holds " + std::to_string(value.size()) +
                            " bytes, not a 4-byte count\n";
               } else if (int count = decode_count(value); count <= 0) {
                 facts->faults++;
                 *report += name + ": record \"" + dump_escape(key) +
                            "\" holds count " + std::to_string(count) + "\n";
               } else {
                 facts->sum += count;
               }
               return true;
             }) == 0;
}

}  // namespace

CareResult store_check(const StoreFiles &files, double timeout) {
  OpenStore store(files, XFILTER_KVS_READ, timeout);
  if (!store.ok()) return store.failure;
  XFilterBayesLearnStatus counters = store.counters;
  std::string error;

  CareResult r;
  DatabaseFacts junk, clean;
  if (!inspect(store.junk.get(), kJunkDbName, &junk, &r.report))
    return io_failure(files.junk + ": cannot be read to its end");
  if (!inspect(store.clean.get(), kCleanDbName, &clean, &r.report))
    return io_failure(files.clean + ": cannot be read to its end");
  int faults = junk.faults + clean.faults;

  std::string why;
  XFilterBayesLearnStatus unused = {};
  // A store on a server keeps its counters with it.
  const char *counters_name = store.shared ? "counters" : "status.dat";
  if (!store.shared &&
      xfilter_bayes_load_status(files.status.c_str(), &unused, &why, nullptr) ==
          XFILTER_BAYES_STATUS_NOT_COUNTERS) {
    faults++;
    r.report += "status.dat: " + why + "\n";
  }

  struct {
    const char *key;
    int status;
    int64_t sum;
    const char *db;
  } totals[] = {
      {"junk_words_sum", counters.junk_words, junk.sum, kJunkDbName},
      {"clean_words_sum", counters.nojunk_words, clean.sum, kCleanDbName},
  };
  for (const auto &t : totals) {
    if (t.status != wrapped(t.sum)) {
      faults++;
      r.report += std::string(counters_name) + ": " + t.key + " is " +
                  std::to_string(t.status) + ", the counts in " + t.db +
                  " add up to " + std::to_string(wrapped(t.sum)) + "\n";
    }
  }

  std::string ledger_line;
  if (store.shared || g_file_test(files.ledger.c_str(), G_FILE_TEST_EXISTS)) {
    CareResult f;
    XFilterKVSPtr ledger =
        open_for_care(files.ledger, XFILTER_KVS_READ, timeout, &f);
    if (ledger == nullptr) {
      if (f.code != StoreError::kBroken && f.code != StoreError::kIo) return f;
      f.report = r.report;
      return f;
    }
    int entries = 0;
    bool read = xfilter_kvs_walk(ledger.get(), [&](std::string_view key,
                                                   std::string_view value) {
                  LedgerEntry entry;
                  entries++;
                  if (key.size() != 64 || !ledger_decode(value, &entry)) {
                    faults++;
                    r.report += std::string(kLedgerFileName) + ": entry \"" +
                                dump_escape(key) + "\" is not a ledger entry\n";
                  }
                  return true;
                }) == 0;
    if (!read) return io_failure(files.ledger + ": cannot be read to its end");
    ledger_line = std::string(kLedgerFileName) + ": " +
                  std::to_string(entries) + " learned message" +
                  (entries == 1 ? "" : "s") + "\n";
  }

  if (faults > 0) {
    r.code = StoreError::kData;
    r.report +=
        std::to_string(faults) +
        (store.shared
             ? " fault(s) found; on a store on a server, \"brenvok-mail "
               "dump\" leaves out what is no count, and \"load "
               "--replace\" of that dump, its .status line set to the "
               "sums, mends them\n"
             : " fault(s) found; \"brenvok-mail repair --fix-status\" "
               "mends them\n");
    return r;
  }
  r.report = "store: " + store_engine_where(files.dir) + "\n" +
             "junk.db: " + std::to_string(junk.records) + " records, " +
             std::to_string(junk.sum) + " token occurrences\n" +
             "clean.db: " + std::to_string(clean.records) + " records, " +
             std::to_string(clean.sum) + " token occurrences\n" + ledger_line +
             counters_name + ": the word totals agree with the databases\n";
  return r;
}

namespace {

// What the ledger holds once its bad entries are gone.
struct LedgerCounts {
  bool exists = false;
  int removed = 0;          // entries that were not ledger entries
  int junk = 0, clean = 0;  // messages it holds as learned in each class
};

// Removes the ledger's entries that are not ledger entries and counts the
// others by class (the ledger is left alone when there is none).
CareResult tend_ledger(const StoreFiles &files, double timeout,
                       LedgerCounts *counts) {
  *counts = LedgerCounts{};
  if (!g_file_test(files.ledger.c_str(), G_FILE_TEST_EXISTS)) return {};
  counts->exists = true;
  CareResult failure;
  XFilterKVSPtr ledger =
      open_for_care(files.ledger, XFILTER_KVS_UPDATE, timeout, &failure);
  if (ledger == nullptr) return failure;
  std::vector<std::string> bad;
  bool read = xfilter_kvs_walk(ledger.get(), [&](std::string_view key,
                                                 std::string_view value) {
                LedgerEntry entry;
                if (key.size() != 64 || !ledger_decode(value, &entry))
                  bad.emplace_back(key);
                else
                  (entry.junk ? counts->junk : counts->clean)++;
                return true;
              }) == 0;
  if (!read) return io_failure(files.ledger + ": cannot be read to its end");
  for (const std::string &key : bad) {
    if (xfilter_kvs_remove(ledger.get(), key) != 0)
      return io_failure(files.ledger + ": cannot delete an entry: " +
                        xfilter_kvs_last_error(ledger.get()));
    counts->removed++;
  }
  if (xfilter_kvs_sync(ledger.get()) != 0 ||
      xfilter_kvs_close(ledger.release()) != 0)
    return io_failure(files.ledger + ": cannot be written");
  return {};
}

// Drops the records that are not counts and sets the word totals in
// status.dat to the sums of the databases (the learn counts are kept). A
// status.dat that cannot be read or is no status file is made anew: the
// word totals from the databases, the learn counts from the ledger.
CareResult fix_counts(const StoreFiles &files, double timeout) {
  CareResult r;
  OpenStore store(files, XFILTER_KVS_UPDATE, timeout, true);
  if (!store.ok()) return store.failure;
  XFilterBayesLearnStatus counters = {};
  std::string why;
  XFilterBayesStatusKind kind =
      xfilter_bayes_load_status(files.status.c_str(), &counters, &why, nullptr);
  bool rebuild = kind == XFILTER_BAYES_STATUS_NOT_COUNTERS ||
                 kind == XFILTER_BAYES_STATUS_UNREADABLE;
  if (rebuild) counters = {};
  std::string error;
  int64_t sums[2] = {0, 0};
  int removed = 0;
  XFilterKVS *dbs[2] = {store.junk.get(), store.clean.get()};
  for (int i = 0; i < 2; i++) {
    std::vector<std::string> bad;
    bool read = xfilter_kvs_walk(
                    dbs[i], [&](std::string_view key, std::string_view value) {
                      int count = value.size() == 4 ? decode_count(value) : 0;
                      if (count <= 0 || value.size() != 4)
                        bad.emplace_back(key);
                      else
                        sums[i] += count;
                      return true;
                    }) == 0;
    if (!read) return io_failure(files.dir + ": a database cannot be read");
    for (const std::string &key : bad) {
      if (xfilter_kvs_remove(dbs[i], key) != 0)
        return io_failure(files.dir + ": cannot delete a record: " +
                          xfilter_kvs_last_error(dbs[i]));
      removed++;
    }
    if (xfilter_kvs_sync(dbs[i]) != 0)
      return io_failure(files.dir + ": cannot write a database");
  }
  XFilterBayesLearnStatus fixed = counters;
  fixed.junk_words = wrapped(sums[0]);
  fixed.nojunk_words = wrapped(sums[1]);
  if (removed > 0)
    r.report += "removed " + std::to_string(removed) +
                " record(s) that were not counts\n";
  LedgerCounts ledger;
  CareResult tended = tend_ledger(files, timeout, &ledger);
  if (tended.code != StoreError::kNone) return tended;
  if (ledger.removed > 0)
    r.report += std::string(kLedgerFileName) + ": removed " +
                std::to_string(ledger.removed) +
                " record(s) that were not ledger entries\n";
  if (rebuild) {
    fixed.junk_learned_num = ledger.junk;
    fixed.nojunk_learned_num = ledger.clean;
    if (!write_status_file(files.status, fixed, &error))
      return io_failure(error + "; status.dat was not rebuilt");
    std::string learned =
        "junk_learn_count " + std::to_string(fixed.junk_learned_num) +
        " and clean_learn_count " + std::to_string(fixed.nojunk_learned_num);
    r.report +=
        "status.dat: rebuilt, as it could not be read (" + why +
        "): junk_words_sum " + std::to_string(fixed.junk_words) +
        " and clean_words_sum " + std::to_string(fixed.nojunk_words) +
        " from the databases, " + learned +
        (ledger.exists
             ? " from the messages " + std::string(kLedgerFileName) + " holds\n"
             : " (there is no " + std::string(kLedgerFileName) +
                   ": the messages learned are not known)\n");
    return r;
  }
  if (fixed == counters) {
    r.report += "status.dat: the word totals agree with the databases\n";
    return r;
  }
  if (!write_status_file(files.status, fixed, &error)) return io_failure(error);
  r.report += "status.dat: junk_words_sum " +
              std::to_string(counters.junk_words) + " -> " +
              std::to_string(fixed.junk_words) + ", clean_words_sum " +
              std::to_string(counters.nojunk_words) + " -> " +
              std::to_string(fixed.nojunk_words) + "\n";
  return r;
}

}  // namespace

CareResult store_repair(const StoreFiles &files, bool fix_status,
                        double timeout) {
  if (CareResult r = files_only(files, "repair"); r.code != StoreError::kNone)
    return r;
  CareResult r;
  std::vector<std::string> paths = {files.junk, files.clean};
  if (g_file_test(files.ledger.c_str(), G_FILE_TEST_EXISTS))
    paths.push_back(files.ledger);
  for (const std::string &path : paths) {
    std::string name = base_name(path);
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
      r.code = StoreError::kMissing;
      r.error += path + ": no such database\n";
      continue;
    }
    if (access(path.c_str(), R_OK) != 0 &&
        (errno == EACCES || errno == EPERM)) {
      r.code = StoreError::kPermission;
      r.error += path + ": permission denied\n";
      continue;
    }
    std::string backup, error;
    store_use_engine();
    switch (xfilter_kvs_repair(path.c_str(), timeout, true, &backup, &error)) {
      case XFILTER_KVS_REPAIRED:
        r.report += name + ": repaired; the broken file is kept as " +
                    base_name(backup) + "\n";
        break;
      case XFILTER_KVS_NOT_BROKEN:
        r.report += name + ": not broken\n";
        break;
      default:
        r.code = StoreError::kIo;
        r.error += path + ": cannot be repaired: " + error + "\n";
        break;
    }
  }
  if (r.code != StoreError::kNone) return r;
  if (fix_status) {
    CareResult fixed = fix_counts(files, timeout);
    r.report += fixed.report;
    r.error += fixed.error;
    if (fixed.code != StoreError::kNone) {
      r.code = fixed.code;
      return r;
    }
  }
  // Repaired means what check says: whatever it still finds is told, with
  // its exit status.
  CareResult after = store_check(files, timeout);
  if (after.code != StoreError::kNone) {
    r.code = after.code;
    if (after.code == StoreError::kData) r.report += after.report;
    r.error += after.error;
  }
  return r;
}

StoreFailure store_grow_buckets(const StoreFiles &files, XFilterKVS *junk,
                                XFilterKVS *clean, std::string *report) {
  report->clear();
  const struct {
    XFilterKVS *kvs;
    const std::string *path;
    const char *name;
  } dbs[] = {{junk, &files.junk, kJunkDbName},
             {clean, &files.clean, kCleanDbName}};
  for (const auto &db : dbs) {
    XFilterKVSInfo before = info_of(db.kvs);
    if (before.buckets <= 0 ||
        before.records <= kMaxRecordsPerBucket * before.buckets)
      continue;
    // The copy is made of the file's bytes: what Depot holds in memory goes
    // to the file first.
    if (xfilter_kvs_sync(db.kvs) != 0)
      return {StoreError::kIo,
              *db.path + ": cannot write: " + xfilter_kvs_last_error(db.kvs)};
    std::string path = new_file_beside(*db.path);
    if (path.empty())
      return {StoreError::kCannotCreate,
              files.dir + ": cannot create a file: " + g_strerror(errno)};
    XFilterKVSPtr fresh(xfilter_kvs_rebuild(db.kvs, path.c_str(), 0, {}));
    bool ok = fresh != nullptr && xfilter_kvs_sync(fresh.get()) == 0 &&
              xfilter_kvs_replace(fresh.get(), db.path->c_str()) == 0;
    if (!ok) {
      std::string why = xfilter_kvs_last_error(db.kvs);
      fresh.reset();
      g_unlink(path.c_str());
      return {StoreError::kIo, *db.path + ": cannot rebuild: " + why};
    }
    (void)fd_sync_directory(files.dir);
    XFilterKVSInfo after = info_of(fresh.get());
    *report += std::string(db.name) + ": " + std::to_string(before.records) +
               " records in " + std::to_string(before.buckets) +
               " buckets, rebuilt with " + std::to_string(after.buckets) +
               " buckets\n";
    if (xfilter_kvs_close(fresh.release()) != 0)
      return {StoreError::kIo, *db.path + ": closing the rebuilt file failed"};
  }
  return {};
}
