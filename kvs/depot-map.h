// Record lookups in a QDBM Depot file, by reading the records visited or
// through a read-only map of it. A lookup through dpgetwb() costs a seek and
// a read per record visited; reading costs one pread per record visited, and
// the same search done on a map costs no system call at all. All knowledge of
// Depot's file layout is kept in depot-map.cc, which names the QDBM version
// it matches, and depot_layout_checked() tells whether a QDBM is of such a
// version. Whenever the map cannot answer for sure (no map, a fatal error in
// the handle, an offset or size outside the file, a walk that does not end),
// it says so and the caller asks Depot itself.
#ifndef BRENVOK_KVS_DEPOT_MAP_H_
#define BRENVOK_KVS_DEPOT_MAP_H_

#include <depot.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Whether the file layout read here was checked against QDBM of version
// (its dpversion, such as "1.8.78"). The layout of any other version is not
// known: the files of such a QDBM must be searched through Depot's calls.
bool depot_layout_checked(const char *version);

// What a search found.
enum class DepotFind {
  kRecord,   // a live record; value_offset and value_size say where
  kAbsent,   // no live record under the key
  kUnknown,  // the file cannot be read here: ask Depot
};

struct DepotRecord {
  DepotFind found = DepotFind::kUnknown;
  size_t value_offset = 0;  // offset of the value in the file
  int value_size = 0;
};

// A key with Depot's two hashes of it, which do not depend on the file: one
// key worked out once can be searched for in several files.
struct DepotSearchKey {
  std::string_view bytes;
  unsigned first_hash;  // picks the bucket
  int32_t second_hash;  // orders the records of a bucket's tree
};
DepotSearchKey depot_search_key(std::string_view key);
unsigned depot_first_hash(std::string_view key);

// Searches the image of a whole Depot file (data[0..size) are the file's
// first size bytes) for key. bnum is the bucket count; it is read from the
// image's header when 0 or less. Never reads outside data[0..size).
DepotRecord depot_image_find(std::string_view image, int bnum,
                             const DepotSearchKey &key);
inline DepotRecord depot_image_find(std::string_view image, int bnum,
                                    std::string_view key) {
  return depot_image_find(image, bnum, depot_search_key(key));
}

// The bytes a search through system calls read last.
struct DepotReadCache {
  std::vector<char> buffer;
  size_t offset = 0;  // of buffer[0] in the file
  long reads = 0;     // preads made for searches and their values
  // The n bytes at offset at of the file, when the last read held them.
  const char *bytes(size_t at, size_t n) const;
  void clear();
};

// Searches the file of the open Depot handle for key with pread, using the
// bucket array Depot keeps: a system call per record visited, and none for
// a key whose bucket is empty. The reads are kept in cache. Never reads
// outside the file's first depot->fsiz bytes.
DepotRecord depot_file_find(const DEPOT *depot, const DepotSearchKey &key,
                            DepotReadCache *cache);
inline DepotRecord depot_file_find(const DEPOT *depot, std::string_view key,
                                   DepotReadCache *cache) {
  return depot_file_find(depot, depot_search_key(key), cache);
}

// Lookups in the file of an open Depot handle, kept as long as the handle.
// The first lookups read the records they visit, one pread each; once those
// reads have cost about what mapping the file would, the rest go through a
// read-only, shared map of it, which follows the file as Depot writes and
// grows it, since both go through the same page cache. A process that
// handles one message reads the few hundred records it needs; a run of many
// messages soon maps the file; neither pays more than about twice the
// cheaper of the two ways.
class DepotMap {
 public:
  // read_budget: how many records are read before the map is used;
  // kBudgetByFileSize (the default) ties it to the file's size.
  explicit DepotMap(DEPOT *depot, long read_budget = kBudgetByFileSize)
      : depot_(depot), read_budget_(read_budget) {}
  ~DepotMap();
  DepotMap(const DepotMap &) = delete;
  DepotMap &operator=(const DepotMap &) = delete;

  // Searches the open file for key.
  DepotRecord find(const DepotSearchKey &key);
  DepotRecord find(std::string_view key) { return find(depot_search_key(key)); }
  // Asks the processor to bring in the bucket of a key of that first hash,
  // for a find() soon after.
  void prefetch(unsigned first_hash) const;
  void prefetch(const DepotSearchKey &key) const { prefetch(key.first_hash); }
  // Copies the first n bytes of the value of the record that find() just
  // returned; false when they cannot be read or there are fewer than n.
  bool copy_value(const DepotRecord &record, void *out, size_t n);
  // Reads made so far, and whether the last find() used the map.
  long reads() const { return cache_.reads; }
  bool mapped() const { return mapped_; }

  // Reads allowed: one for every kPagesPerRead pages of the file. A map
  // brings in the file in pieces of up to 64 KiB, a fault each, and every
  // page it brings in is set up and later torn down; measured on the
  // project's machines a read cost about as much as two pages of the map.
  static constexpr long kBudgetByFileSize = -1;
  static constexpr long kPagesPerRead = 2;
  static constexpr long kPageSize = 4096;

 private:
  // Whether the next lookup reads the file rather than the map.
  bool reading() const;
  // Maps or remaps so that the file's first depot_->fsiz bytes are covered.
  bool cover();
  void unmap();

  DEPOT *depot_;
  long read_budget_;
  const char *base_ = nullptr;
  size_t length_ = 0;  // bytes mapped, possibly beyond the end of the file
  int fd_ = -1;        // the descriptor the map was made from
  int inode_ = 0;
  bool failed_ = false;   // mapping failed once: do not try again
  bool use_map_ = false;  // the reads are spent: the map from now on
  bool mapped_ = false;   // whether the last find() used the map
  DepotReadCache cache_;
};

#endif  // BRENVOK_KVS_DEPOT_MAP_H_
