// The QDBM Depot engine of the key-value store.
#ifndef BRENVOK_KVS_KVS_QDBM_H_
#define BRENVOK_KVS_KVS_QDBM_H_

// Makes QDBM the engine of every store opened from now on. Returns 0.
int xfilter_kvs_qdbm_register(void);

#endif  // BRENVOK_KVS_KVS_QDBM_H_
