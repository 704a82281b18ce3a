// The Redis engine of the key-value store: the stores of a data directory
// live on a Redis server, under one namespace, where many hosts can share
// them. Each store is a hash, and the learn counters and a revision number
// are a hash beside them, changed by the same server-side step as the
// records, so that a batch is applied whole or not at all:
//
//   brenvok:{NAMESPACE}:junk   token -> count (decimal)
//   brenvok:{NAMESPACE}:clean  token -> count
//   brenvok:{NAMESPACE}:seen   ledger entries
//   brenvok:{NAMESPACE}:meta   format, revision, the four counters and the
//                              sums of each store's counts
//
// The braces make the namespace a Redis Cluster hash tag: all keys of one
// namespace are on one shard, as a server-side step needs.
#ifndef BRENVOK_KVS_KVS_REDIS_H_
#define BRENVOK_KVS_KVS_REDIS_H_

#include <string>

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

#endif  // BRENVOK_KVS_KVS_REDIS_H_
