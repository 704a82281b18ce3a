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
#include "kvs/depot-map.h"

#include <sys/mman.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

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

unsigned first_hash(std::string_view key) {
  unsigned sum = 751;
  if (key.size() == sizeof(int32_t)) memcpy(&sum, key.data(), sizeof(sum));
  for (unsigned char c : key) sum = sum * 31 + c;
  return (sum * 87767623u) & INT_MAX;
}

int32_t second_hash(std::string_view key) {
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

DepotRecord depot_image_find(std::string_view image, int bnum,
                             std::string_view key) {
  const DepotRecord unknown;
  if (image.size() < kHeaderSize) return unknown;
  if (bnum <= 0) bnum = int_at(image, kBucketCountOffset);
  if (bnum <= 0) return unknown;
  size_t records_start =
      kHeaderSize + static_cast<size_t>(bnum) * sizeof(int32_t);
  if (records_start > image.size()) return unknown;

  int32_t hash = second_hash(key);
  int32_t off =
      int_at(image, kHeaderSize + (first_hash(key) % bnum) * sizeof(int32_t));
  // Every record takes at least a record head, so a longer walk is a cycle.
  size_t max_steps = (image.size() - records_start) / kRecordHeadSize + 1;
  for (size_t steps = 0; off != 0; steps++) {
    if (steps >= max_steps || off < 0 ||
        static_cast<size_t>(off) < records_start ||
        static_cast<size_t>(off) > image.size() - kRecordHeadSize)
      return unknown;
    int32_t head[7];
    memcpy(head, image.data() + off, sizeof(head));
    int cmp;
    if (hash != head[kHash]) {
      cmp = hash > head[kHash] ? 1 : -1;
    } else {
      if (head[kKeySize] < 0) return unknown;
      size_t key_offset = static_cast<size_t>(off) + kRecordHeadSize;
      if (static_cast<size_t>(head[kKeySize]) > image.size() - key_offset)
        return unknown;
      cmp = compare_keys(key, image.substr(key_offset, head[kKeySize]));
      if (cmp == 0) {
        if (head[kFlags] & kDeletedFlag) return {DepotFind::kAbsent, 0, 0};
        size_t value_offset = key_offset + head[kKeySize];
        if (head[kValueSize] < 0 ||
            static_cast<size_t>(head[kValueSize]) > image.size() - value_offset)
          return unknown;
        return {DepotFind::kRecord, value_offset, head[kValueSize]};
      }
    }
    off = cmp > 0 ? head[kLeft] : head[kRight];
  }
  return {DepotFind::kAbsent, 0, 0};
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

DepotRecord DepotMap::find(std::string_view key) {
  if (depot_->fatal || !cover()) return {};
  return depot_image_find(std::string_view(base_, depot_->fsiz), depot_->bnum,
                          key);
}
