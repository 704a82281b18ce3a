// Token probabilities already worked out in a classifying run. They hold
// while the stores and the counters stay as they were, which is the whole of
// such a run: the stores are locked and nothing is learned.
//
// The table is looked up once for nearly every token of every message, most
// of them a miss in the processor's caches, so it is laid out for that: one
// array of small slots (a hash and where the entry is) probed in sequence,
// and the entries (the probability and the token's bytes) one after another
// in one buffer. A lookup reads one slot and one entry.
#ifndef BRENVOK_FILTER_BAYES_MEMO_H_
#define BRENVOK_FILTER_BAYES_MEMO_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "filter/bayes-db.h"

class BayesProbabilityMemo {
 public:
  // Measured on the corpus (3,046 messages in one run): 16,384 and 32,768
  // tokens were no faster than 8,192 within the noise, and raised the run's
  // peak memory by 0.3 and 0.9 MB; 8,192 take about 0.3 MB.
  static constexpr size_t kDefaultCapacity = 1 << 13;

  // Keeps the first capacity distinct tokens met since the last reset; later
  // ones are looked up only, so that memory stays bounded. capacity > 0.
  explicit BayesProbabilityMemo(size_t capacity = kDefaultCapacity);

  // Forgets everything unless the stores, their revision and status are as
  // before. Called
  // once for each message; returns whether this message should use the
  // memo. The first message of a run does not: in the run of one message a
  // mail program makes for each delivery, filling the memo would only cost
  // its inserts and their release at exit.
  // revision: the stores' engine's, for stores that others may write
  // meanwhile (-1: none; they are locked).
  bool check(const XFilterBayesLearnStatus &status, long long revision = -1);

  // The probability of token: the one kept, or compute() once (kept while
  // there is room).
  template <typename Compute>
  double get(std::string_view token, Compute compute) {
    return get(token, hash_of(token), compute);
  }
  // The same, with the hash prefetch() gave for token.
  template <typename Compute>
  double get(std::string_view token, uint32_t hash, Compute compute) {
    size_t slot = find_slot(token, hash);
    if (slots_[slot].at != 0) return prob_at(slots_[slot].at);
    double prob = compute();
    if (size_ < capacity_) add(slot, token, hash, prob);
    return prob;
  }

  // Starts bringing in the slot where a search for token begins, for a
  // get() a little later; returns token's hash for it.
  uint32_t prefetch(std::string_view token) const {
    uint32_t hash = hash_of(token);
    if (!slots_.empty())
      __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    return hash;
  }

  // Starts bringing in the entry of a token of that hash when the slots
  // (brought in by prefetch()) hold one; false when they hold none, and the
  // token is not kept.
  bool prefetch_entry(uint32_t hash) const;

  // Whether token's probability is kept.
  bool holds(std::string_view token) {
    return !slots_.empty() && slots_[find_slot(token, hash_of(token))].at != 0;
  }
  // How many tokens are kept.
  size_t size() const { return size_; }

 private:
  struct Slot {
    uint32_t hash;
    uint32_t at;  // 1 + the entry's offset in entries_; 0 for a free slot
  };
  // An entry: the probability (a double), the token's size (uint32_t), then
  // its bytes; unaligned, read with memcpy.
  static constexpr size_t kEntryHead = sizeof(double) + sizeof(uint32_t);

  static uint32_t hash_of(std::string_view token);
  // The slot holding token, or the free one where it would go.
  size_t find_slot(std::string_view token, uint32_t hash);
  double prob_at(uint32_t at) const;
  void add(size_t slot, std::string_view token, uint32_t hash, double prob);
  void clear();

  size_t capacity_;
  size_t size_ = 0;
  std::vector<Slot> slots_;  // a power of two, at least twice capacity_
  std::vector<char> entries_;

  unsigned long serial_ = 0;
  long long revision_ = -1;
  unsigned long messages_ = 0;  // messages checked in this process
  XFilterBayesLearnStatus status_ = {};
};

#endif  // BRENVOK_FILTER_BAYES_MEMO_H_
