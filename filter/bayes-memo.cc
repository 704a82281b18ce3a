#include "filter/bayes-memo.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kvs/kvs.h"

namespace {

// Room reserved for the entries, per token kept: more than most tokens take.
// Pages of it that are never written are never part of the process's memory.
constexpr size_t kEntryRoomGuess = 32;

constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15u;

}  // namespace

BayesProbabilityMemo::BayesProbabilityMemo(size_t capacity)
    : capacity_(capacity) {}

bool BayesProbabilityMemo::check(const XFilterBayesLearnStatus &status,
                                 long long revision) {
  unsigned long serial = xfilter_kvs_change_serial();
  if (messages_ == 0 || serial != serial_ || revision != revision_ ||
      memcmp(&status, &status_, sizeof(status)) != 0) {
    clear();
    serial_ = serial;
    revision_ = revision;
    status_ = status;
  }
  return messages_++ > 0;
}

uint32_t BayesProbabilityMemo::hash_of(std::string_view token) {
  // Eight bytes at a time, mixed once at the end; the hash only spreads the
  // tokens over the slots, a lookup always compares the bytes.
  uint64_t h = token.size() * kMultiplier;
  const char *p = token.data();
  size_t n = token.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    h = (h ^ w) * kMultiplier;
  }
  if (n > 0) {
    uint64_t w = 0;
    memcpy(&w, p, n);
    h = (h ^ w) * kMultiplier;
  }
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9u;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

size_t BayesProbabilityMemo::find_slot(std::string_view token, uint32_t hash) {
  if (slots_.empty()) {
    size_t n = 1;
    while (n < 2 * capacity_) n *= 2;
    slots_.assign(n, Slot{0, 0});
    entries_.reserve(capacity_ * kEntryRoomGuess);
  }
  const size_t mask = slots_.size() - 1;
  // At most half the slots are taken, so a free one ends every search.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot &s = slots_[i];
    if (s.at == 0) return i;
    if (s.hash != hash) continue;
    const char *entry = entries_.data() + (s.at - 1);
    uint32_t size;
    memcpy(&size, entry + sizeof(double), sizeof(size));
    if (size == token.size() &&
        memcmp(entry + kEntryHead, token.data(), size) == 0)
      return i;
  }
}

bool BayesProbabilityMemo::prefetch_entry(uint32_t hash) const {
  if (slots_.empty()) return false;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask; slots_[i].at != 0; i = (i + 1) & mask) {
    if (slots_[i].hash == hash) {
      __builtin_prefetch(entries_.data() + (slots_[i].at - 1));
      return true;
    }
  }
  return false;
}

double BayesProbabilityMemo::prob_at(uint32_t at) const {
  double prob;
  memcpy(&prob, entries_.data() + (at - 1), sizeof(prob));
  return prob;
}

void BayesProbabilityMemo::add(size_t slot, std::string_view token,
                               uint32_t hash, double prob) {
  size_t offset = entries_.size();
  // Offsets are kept in 32 bits; a token that would not fit is not kept.
  if (token.size() > UINT32_MAX - kEntryHead - 1 ||
      offset + kEntryHead + token.size() >= UINT32_MAX)
    return;
  uint32_t size = static_cast<uint32_t>(token.size());
  entries_.resize(offset + kEntryHead + size);
  char *entry = entries_.data() + offset;
  memcpy(entry, &prob, sizeof(prob));
  memcpy(entry + sizeof(double), &size, sizeof(size));
  memcpy(entry + kEntryHead, token.data(), size);
  slots_[slot] = Slot{hash, static_cast<uint32_t>(offset + 1)};
  size_++;
}

void BayesProbabilityMemo::clear() {
  if (size_ == 0) return;
  std::fill(slots_.begin(), slots_.end(), Slot{0, 0});
  entries_.clear();
  size_ = 0;
}
