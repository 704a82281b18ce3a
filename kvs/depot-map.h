// Record lookups in a QDBM Depot file through a read-only map of it. A
// lookup through dpgetwb() costs a seek and a read per record visited; the
// same search done on a map costs no system call at all. All knowledge of
// Depot's file layout is kept in depot-map.cc, which names the QDBM version
// it matches. Whenever the map cannot answer for sure (no map, a fatal
// error in the handle, an offset or size outside the file, a walk that does
// not end), it says so and the caller asks Depot itself.
#ifndef BRENVOK_KVS_DEPOT_MAP_H_
#define BRENVOK_KVS_DEPOT_MAP_H_

#include <depot.h>

#include <cstddef>
#include <string_view>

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

// Searches the image of a whole Depot file (data[0..size) are the file's
// first size bytes) for key. bnum is the bucket count; it is read from the
// image's header when 0 or less. Never reads outside data[0..size).
DepotRecord depot_image_find(std::string_view image, int bnum,
                             std::string_view key);

// A read-only, shared map of the file of an open Depot handle, kept as long
// as the handle: the map follows the file as Depot writes and grows it,
// since both go through the same page cache.
class DepotMap {
 public:
  explicit DepotMap(DEPOT *depot) : depot_(depot) {}
  ~DepotMap();
  DepotMap(const DepotMap &) = delete;
  DepotMap &operator=(const DepotMap &) = delete;

  // Searches the open file for key.
  DepotRecord find(std::string_view key);
  // The value bytes of a record that find() just returned, valid until the
  // next write to the store.
  const char *value(const DepotRecord &record) const {
    return base_ + record.value_offset;
  }

 private:
  // Maps or remaps so that the file's first depot_->fsiz bytes are covered.
  bool cover();
  void unmap();

  DEPOT *depot_;
  const char *base_ = nullptr;
  size_t length_ = 0;  // bytes mapped, possibly beyond the end of the file
  int fd_ = -1;        // the descriptor the map was made from
  int inode_ = 0;
  bool failed_ = false;  // mapping failed once: do not try again
};

#endif  // BRENVOK_KVS_DEPOT_MAP_H_
