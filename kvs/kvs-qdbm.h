// The QDBM Depot engine of the key-value store. Each store is one Depot
// file, locked exclusively while open, so a second process opening it waits.
#ifndef BRENVOK_KVS_KVS_QDBM_H_
#define BRENVOK_KVS_KVS_QDBM_H_

// Makes QDBM the engine of every store opened from now on. Returns 0.
int xfilter_kvs_qdbm_register(void);

#endif  // BRENVOK_KVS_KVS_QDBM_H_
