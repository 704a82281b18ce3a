// The QDBM Depot engine of the key-value store. Each store is one Depot
// file, locked exclusively while open, so a second process opening it waits.
#ifndef BRENVOK_KVS_KVS_QDBM_H_
#define BRENVOK_KVS_KVS_QDBM_H_

// The bucket count of a store the engine creates; an existing file keeps the
// count it was made with. A lookup visits about one record per bucket's
// share of the records, so a count near the number of tokens a trained
// store holds (QDBM's default is 8,191) keeps lookups at about one visit.
inline constexpr int kQdbmNewStoreBuckets = 131071;

// Makes QDBM the engine of every store opened from now on. Returns 0.
int xfilter_kvs_qdbm_register(void);

// Verify mode, for tests: while on, every lookup is also answered by Depot's
// own dpgetwb(), whose answer is returned, and an answer of the file map
// that differs is counted. Switching it on or off clears the counts.
void xfilter_kvs_qdbm_set_verify(int on);
// For tests: stores opened from now on read that many records before they
// map their file (a negative value puts back the default, which depends on
// the file's size), so that both ways are taken on small files too.
void xfilter_kvs_qdbm_set_read_budget(long reads);
// Lookups the map answered and Depot checked, and those whose answers
// differed, since the mode was last set.
long xfilter_kvs_qdbm_verified_lookups(void);
long xfilter_kvs_qdbm_verify_mismatches(void);
// Searches of the file map since the mode was last set (while it is on),
// for lookups, in-place overwrites and the size probes of deletes alike.
long xfilter_kvs_qdbm_map_searches(void);

// The version of the QDBM library this program runs with (its dpversion,
// such as "1.8.78"), and whether stores opened from now on search their
// files by reading Depot's file layout directly. They do only with the
// versions that reading was checked against; with any other, every lookup,
// overwrite and size probe goes through Depot's own calls.
const char *xfilter_kvs_qdbm_version(void);
bool xfilter_kvs_qdbm_map_reader_in_use(void);
// For tests: stores opened from now on, and the two calls above, take the
// library for that version (NULL puts back the one linked).
void xfilter_kvs_qdbm_set_version(const char *version);

#endif  // BRENVOK_KVS_KVS_QDBM_H_
