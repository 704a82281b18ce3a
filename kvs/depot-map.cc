// The Depot file layout as QDBM 1.8.78 writes it (Debian's libqdbm14
// 1.8.78), in the byte order of the machine that wrote it:
//
//   header, 48 bytes: magic "[depot]\n\f" (little-endian) or "[DEPOT]\n\f",
//     version, flags at 16, file size at 24, bucket count at 32, record
//     count at 40;
//   bucket array: bucket count ints, each the offset of the root record of
//     a binary tree, or 0;
//   records: seven ints (flags, second hash, key size, value size, padding
//     size, offset of the left child, of the right child), then the key,
//     the value and the padding.
//
// A key's bucket is its first hash modulo the bucket count. In a tree, a
// record whose second hash is greater than the node's lies to the left, a
// smaller one to the right; on equal hashes the keys are compared, longer
// before shorter and then bytewise, the greater to the left. A deleted
// record keeps its place in the tree with the deleted flag set, so a search
// that meets its key ends there: the key is absent.
//
// When QDBM changes any of this, the verify mode of the QDBM engine (every
// lookup also asked of dpgetwb) tells at once; the engine's tests run it.
// A program linked with the shared library can meet another QDBM than the
// one it was built and tested with: kCheckedVersions names those whose
// layout was checked as above, and only those are read here.
#include "kvs/depot-map.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

// The QDBM versions (dpversion) whose files are laid out as above.
constexpr std::string_view kCheckedVersions[] = {"1.8.78"};

constexpr size_t kHeaderSize = 48;
constexpr size_t kBucketCountOffset = 32;
constexpr size_t kRecordHeadSize = 7 * sizeof(int32_t);
enum RecordHeadField {
  kFlags,
  kHash,
  kKeySize,
  kValueSize,
  kPadSize,
  kLeft,
  kRight
};
constexpr int32_t kDeletedFlag = 1 << 0;

// The map is made this much larger than the file, so that records Depot
// appends are covered without mapping again each time.
constexpr size_t kMinSpare = 1 << 20;

int32_t int_at(std::string_view image, size_t offset) {
  int32_t v;
  memcpy(&v, image.data() + offset, sizeof(v));
  return v;
}

unsigned first_hash_of(std::string_view key) {
  unsigned sum = 751;
  if (key.size() == sizeof(int32_t)) memcpy(&sum, key.data(), sizeof(sum));
  for (unsigned char c : key) sum = sum * 31 + c;
  return (sum * 87767623u) & INT_MAX;
}

int32_t second_hash_of(std::string_view key) {
  unsigned sum = 19780211;
  for (size_t i = key.size(); i > 0; i--)
    sum = sum * 37 + static_cast<unsigned char>(key[i - 1]);
  return static_cast<int32_t>((sum * 43321879u) & INT_MAX);
}

// Depot's key order: by size, then bytewise.
int compare_keys(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() > b.size() ? 1 : -1;
  return memcmp(a.data(), b.data(), a.size());
}

}  // namespace

namespace {

// The bytes of a Depot file as a search reads them: through a map or an
// image in memory, or with pread. bytes() gives n bytes at offset, or
// nullptr when they are not all inside the file's first size() bytes.
class ImageBytes {
 public:
  explicit ImageBytes(std::string_view image) : image_(image) {}
  size_t size() const { return image_.size(); }
  const char *bytes(size_t offset, size_t n) {
    if (offset > image_.size() || n > image_.size() - offset) return nullptr;
    return image_.data() + offset;
  }
  bool bucket(size_t index, int32_t *root) {
    const char *p = bytes(kHeaderSize + index * sizeof(int32_t), sizeof(*root));
    if (p == nullptr) return false;
    memcpy(root, p, sizeof(*root));
    return true;
  }

 private:
  std::string_view image_;
};

// The root of a bucket from the bucket array Depot keeps (mapped or read
// by Depot itself): a map of the file reading it too would bring the same
// pages into the process a second time.
bool depot_bucket(const DEPOT *depot, size_t index, int32_t *root) {
  if (depot->buckets == nullptr || index >= static_cast<size_t>(depot->bnum))
    return false;
  *root = depot->buckets[index];
  return true;
}

// The records through the map of the file, the buckets from Depot.
class MappedBytes : public ImageBytes {
 public:
  MappedBytes(std::string_view image, const DEPOT *depot)
      : ImageBytes(image), depot_(depot) {}
  bool bucket(size_t index, int32_t *root) {
    return depot_bucket(depot_, index, root);
  }

 private:
  const DEPOT *depot_;
};

// Reads with pread, keeping the bytes of the last read: a record's head, key
// and value are read at once, and the value is copied from there. The bucket
// array is the one Depot keeps.
class FileBytes {
 public:
  FileBytes(const DEPOT *depot, size_t key_size, DepotReadCache *cache)
      : depot_(depot), key_size_(key_size), cache_(cache) {}
  size_t size() const { return static_cast<size_t>(depot_->fsiz); }
  const char *bytes(size_t offset, size_t n) {
    if (offset > size() || n > size() - offset) return nullptr;
    if (n == 0) return "";
    if (const char *p = cache_->bytes(offset, n)) return p;
    // Enough for a record head, a key of the size searched for and a small
    // value, so that a hit costs one read.
    size_t want = std::max(n, kRecordHeadSize + key_size_ + kValueGuess);
    want = std::min(want, size() - offset);
    cache_->buffer.resize(want);
    cache_->reads++;
    ssize_t got = pread(depot_->fd, cache_->buffer.data(), want,
                        static_cast<off_t>(offset));
    if (got < 0 || static_cast<size_t>(got) < n) {
      cache_->clear();
      return nullptr;
    }
    cache_->buffer.resize(static_cast<size_t>(got));
    cache_->offset = offset;
    return cache_->buffer.data();
  }
  bool bucket(size_t index, int32_t *root) {
    return depot_bucket(depot_, index, root);
  }

 private:
  static constexpr size_t kValueGuess = 8;
  const DEPOT *depot_;
  size_t key_size_;
  DepotReadCache *cache_;
};

template <class Bytes>
DepotRecord search(Bytes &file, int bnum, const DepotSearchKey &key) {
  const DepotRecord unknown;
  if (bnum <= 0) return unknown;
  size_t records_start =
      kHeaderSize + static_cast<size_t>(bnum) * sizeof(int32_t);
  if (records_start > file.size()) return unknown;

  const int32_t hash = key.second_hash;
  int32_t off;
  if (!file.bucket(key.first_hash % bnum, &off)) return unknown;
  // Every record takes at least a record head, so a longer walk is a cycle.
  size_t max_steps = (file.size() - records_start) / kRecordHeadSize + 1;
  for (size_t steps = 0; off != 0; steps++) {
    if (steps >= max_steps || off < 0 ||
        static_cast<size_t>(off) < records_start)
      return unknown;
    const char *at = file.bytes(static_cast<size_t>(off), kRecordHeadSize);
    if (at == nullptr) return unknown;
    int32_t head[7];
    memcpy(head, at, sizeof(head));
    int cmp;
    if (hash != head[kHash]) {
      cmp = hash > head[kHash] ? 1 : -1;
    } else {
      if (head[kKeySize] < 0) return unknown;
      size_t key_offset = static_cast<size_t>(off) + kRecordHeadSize;
      const char *stored = file.bytes(key_offset, head[kKeySize]);
      if (stored == nullptr) return unknown;
      cmp = compare_keys(key.bytes, std::string_view(stored, head[kKeySize]));
      if (cmp == 0) {
        if (head[kFlags] & kDeletedFlag) return {DepotFind::kAbsent, 0, 0};
        size_t value_offset = key_offset + head[kKeySize];
        if (head[kValueSize] < 0 ||
            static_cast<size_t>(head[kValueSize]) > file.size() - value_offset)
          return unknown;
        return {DepotFind::kRecord, value_offset, head[kValueSize]};
      }
    }
    off = cmp > 0 ? head[kLeft] : head[kRight];
  }
  return {DepotFind::kAbsent, 0, 0};
}

}  // namespace

bool depot_layout_checked(const char *version) {
  if (version == nullptr) return false;
  for (std::string_view checked : kCheckedVersions)
    if (checked == version) return true;
  return false;
}

DepotSearchKey depot_search_key(std::string_view key) {
  return {key, first_hash_of(key), second_hash_of(key)};
}

unsigned depot_first_hash(std::string_view key) { return first_hash_of(key); }

const char *DepotReadCache::bytes(size_t at, size_t n) const {
  if (at < offset || at - offset > buffer.size() ||
      n > buffer.size() - (at - offset))
    return nullptr;
  return buffer.data() + (at - offset);
}

void DepotReadCache::clear() {
  buffer.clear();
  offset = 0;
}

DepotRecord depot_image_find(std::string_view image, int bnum,
                             const DepotSearchKey &key) {
  if (image.size() < kHeaderSize) return {};
  if (bnum <= 0) bnum = int_at(image, kBucketCountOffset);
  ImageBytes bytes(image);
  return search(bytes, bnum, key);
}

DepotRecord depot_file_find(const DEPOT *depot, const DepotSearchKey &key,
                            DepotReadCache *cache) {
  cache->clear();
  if (depot->fsiz < 0) return {};
  FileBytes bytes(depot, key.bytes.size(), cache);
  return search(bytes, depot->bnum, key);
}

DepotMap::~DepotMap() { unmap(); }

void DepotMap::unmap() {
  if (base_ != nullptr) munmap(const_cast<char *>(base_), length_);
  base_ = nullptr;
  length_ = 0;
  fd_ = -1;
}

bool DepotMap::cover() {
  if (failed_ || depot_->fsiz < 0) return false;
  size_t need = static_cast<size_t>(depot_->fsiz);
  if (base_ != nullptr && fd_ == depot_->fd && inode_ == depot_->inode &&
      need <= length_)
    return true;
  unmap();
  // Pages past the end of the file are never read: every read stays below
  // the size Depot has written, which the file always has.
  size_t length = need + (need > kMinSpare ? need : kMinSpare);
  void *p = mmap(nullptr, length, PROT_READ, MAP_SHARED, depot_->fd, 0);
  if (p == MAP_FAILED) {
    failed_ = true;
    return false;
  }
  base_ = static_cast<const char *>(p);
  length_ = length;
  fd_ = depot_->fd;
  inode_ = depot_->inode;
  return true;
}

void DepotMap::prefetch(unsigned first_hash) const {
  // Both ways of searching take the buckets from Depot's own array. A
  // prefetch never faults, but one outside the array would be wasted.
  if (depot_->buckets == nullptr || depot_->bnum <= 0) return;
  __builtin_prefetch(depot_->buckets + first_hash % depot_->bnum);
}

bool DepotMap::reading() const {
  if (failed_) return true;  // no map to be had: reading is all that is left
  if (use_map_) return false;
  long budget = read_budget_;
  if (budget == kBudgetByFileSize)
    budget = std::max(depot_->fsiz, 0) / (kPageSize * kPagesPerRead);
  return cache_.reads < budget;
}

DepotRecord DepotMap::find(const DepotSearchKey &key) {
  if (depot_->fatal) return {};
  if (reading()) {
    mapped_ = false;
    return depot_file_find(depot_, key, &cache_);
  }
  use_map_ = true;
  if (!cover()) return {};
  mapped_ = true;
  MappedBytes bytes(std::string_view(base_, depot_->fsiz), depot_);
  return search(bytes, depot_->bnum, key);
}

bool DepotMap::copy_value(const DepotRecord &record, void *out, size_t n) {
  if (n > static_cast<size_t>(std::max(record.value_size, 0))) return false;
  if (mapped_) {
    memcpy(out, base_ + record.value_offset, n);
    return true;
  }
  const char *p = cache_.bytes(record.value_offset, n);
  if (p != nullptr) {
    memcpy(out, p, n);
    return true;
  }
  cache_.reads++;
  return pread(depot_->fd, out, n, static_cast<off_t>(record.value_offset)) ==
         static_cast<ssize_t>(n);
}
