// The Redis engine of the key-value store: the stores of a data directory
// live on a Redis server, under one namespace, where many hosts can share
// them. Each store is a hash, and the learn counters and a revision number
// are a hash beside them, changed by the same server-side step as the
// records, so that a batch is applied whole or not at all:
//
//   brenvok:{NAMESPACE}:junk   token -> count (decimal)
//   brenvok:{NAMESPACE}:clean  token -> count
//   brenvok:{NAMESPACE}:seen   ledger entries
//   brenvok:{NAMESPACE}:meta   format, revision, the four counters, the
//                              sums of each store's counts, and
//                              model_revision (absent: 0)
//   brenvok:{NAMESPACE}:model  the logistic model (filter/logistic-model.h):
//                              a string of the same bytes as the file
//                              logistic.model, header then table; absent
//                              while it has learned nothing
//   brenvok:{NAMESPACE}:model-lease  which learner decides a model change
//                              now, expiring
//
// The model changes only with a learning batch's step, which writes its
// changed pages (learn, forget) or cells (train, a message a step) and
// header with the counts and checks first that model_revision is still
// the one the batch was decided on (another learner's batch in between
// makes it be decided again), or with a step that replaces it whole
// (relearn-model; load, in the step that replaces the counts, from a
// staged copy renamed into place); each bumps model_revision.
//
// The braces make the namespace a Redis Cluster hash tag: all keys of one
// namespace are on one shard, as a server-side step needs.
#ifndef BRENVOK_KVS_KVS_REDIS_H_
#define BRENVOK_KVS_KVS_REDIS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct XFilterKVSRedisSettings {
  // "unix:/path/to/socket", or "host:port" ("[v6-address]:port").
  std::string server;
  std::string ns;        // the namespace; never empty
  std::string password;  // empty: none
  double timeout = 2;    // seconds, for connecting and for each answer
};

// Whether this build has the Redis engine.
bool xfilter_kvs_redis_available(void);

// Makes Redis, as settings say, the engine of every store opened from now
// on: a store is named by its file name in a data directory (junk.db,
// clean.db, seen.db); the directory is not used. Returns 0, or -1 in a
// build without the engine.
int xfilter_kvs_redis_register(const XFilterKVSRedisSettings &settings);

// Whether the server name is one the engine can reach (unix:PATH or
// HOST:PORT with a port from 1 to 65535); false with *why otherwise.
bool xfilter_kvs_redis_server_valid(const std::string &server,
                                    std::string *why);
// Whether a namespace may be used: 1 to 128 bytes, printable ASCII, no
// blank, no brace or colon.
bool xfilter_kvs_redis_namespace_valid(const std::string &ns);

// Where a store of settings is, for reports: "redis SERVER namespace NS".
std::string xfilter_kvs_redis_where(const XFilterKVSRedisSettings &settings);

// Requests sent to the server since the process started (a pipeline of
// several counts as one), for tests and benchmarks.
long xfilter_kvs_redis_requests(void);

// The logistic model on the server, for the store open now. Each is -1
// with xfilter_kvs_engine_last_error() on a failure (or in a build without
// the engine).
//
// Reads the key's length (*size, 0 for no model), its first header_size
// bytes and the cell_size bytes at header_size + cell_size * b of each
// bucket b (*cells, in the order given), in one request; with revision,
// the model_revision those bytes are of, read in the same step.
int xfilter_kvs_redis_model_cells(const std::vector<uint32_t> &buckets,
                                  size_t header_size, size_t cell_size,
                                  long long *size, std::string *header,
                                  std::string *cells,
                                  long long *revision = nullptr);
// Reads the whole model (empty: none) and its model_revision, in one
// request.
int xfilter_kvs_redis_model_read(std::string *bytes, long long *revision);
// A change of the model for the next learning batch's step
// (xfilter_kvs_apply_changes()): writes of bytes at offsets, to a model of
// size bytes (made all zero first when absent), decided on revision. The
// step refuses the whole batch as changed (-3) when model_revision is no
// longer revision. Taken by that next step, whatever becomes of it.
void xfilter_kvs_redis_model_stage(
    std::vector<std::pair<uint64_t, std::string> > writes, uint64_t size,
    long long revision);
// Whether the change staged last was written by a step (with its batch).
bool xfilter_kvs_redis_model_written(void);
// Drops a staged change no step has taken.
void xfilter_kvs_redis_model_unstage(void);
// Writes the staged change alone, in one step with the same check: 0,
// -3 when the model changed since revision, -1.
int xfilter_kvs_redis_model_commit(void);
// Takes the namespace's model lease (brenvok:{NAMESPACE}:model-lease, a
// token of this process's that the server drops after lease_ms), waiting
// up to wait seconds while another holds it: learners at once then take
// turns deciding their model changes, instead of each deciding again
// after the other's. It guards no correctness (model_revision does).
// True when taken.
bool xfilter_kvs_redis_model_lease(double wait, long lease_ms);
// Gives the lease back when this process still holds it.
void xfilter_kvs_redis_model_release(void);
// Replaces the model with bytes, in one step. 0, or -1.
int xfilter_kvs_redis_model_replace(std::string_view bytes);
// A model for the next step that replaces the store's contents
// (xfilter_kvs_replace_contents()) to put in place with the counts: bytes,
// a whole model, or empty for no model (the key removed). Taken by that
// next step, whatever becomes of it; a step with none staged leaves the
// model as it is.
void xfilter_kvs_redis_model_stage_replace(std::string bytes);
// Reads model_revision alone (0 while there is none). 0, or -1.
int xfilter_kvs_redis_model_revision(long long *revision);

#endif  // BRENVOK_KVS_KVS_REDIS_H_
