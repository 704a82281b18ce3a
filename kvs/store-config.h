// Where a data directory's store is: the key file store.conf in the data
// directory names the engine and, for a store on a server, the server and
// the namespace. Mail systems pass programs almost no environment, so the
// file beside the databases is what every program run there reads.
//
//   [store]
//   engine=redis                 # or qdbm, the default
//   server=unix:/run/redis/redis-server.sock   # or host:port
//   namespace=alice              # default: the user's login name
//   password-file=/etc/brenvok/redis.pass      # mode 0600, optional
//   timeout=2                    # seconds
#ifndef BRENVOK_KVS_STORE_CONFIG_H_
#define BRENVOK_KVS_STORE_CONFIG_H_

#include <string>

#include "kvs/kvs-redis.h"

inline constexpr char kStoreConfigName[] = "store.conf";

// The server a Redis store is on when store.conf names none.
inline constexpr char kDefaultRedisServer[] = "127.0.0.1:6379";

struct StoreConfig {
  std::string engine = "qdbm";  // lower case
  bool from_file = false;       // store.conf was there
  XFilterKVSRedisSettings redis;
};

// Reads dir/store.conf into *config; no such file leaves the defaults.
// False with *why ("PATH: ...") for a file that cannot be read, an unknown
// group or key, a bad value, or a password file that is not the user's
// own with mode 0600 (its content never appears in *why).
bool xfilter_kvs_read_store_config(const char *dir, StoreConfig *config,
                                   std::string *why);

// Whether name (any case) is an engine of this build.
bool xfilter_kvs_engine_known(const std::string &name);

// Makes the engine name (any case) the one stores are opened with, set up
// as config says. Returns 0, or -1 for an engine this build does not have.
int xfilter_kvs_use_engine(const std::string &name, const StoreConfig &config);

#endif  // BRENVOK_KVS_STORE_CONFIG_H_
