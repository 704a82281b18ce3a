// The token table of one message: what the learning filters count into a
// database and the classifier looks up. Token text is words separated by
// single spaces, as the word-separation filter writes it.
#ifndef BRENVOK_FILTER_BAYES_TOKENS_H_
#define BRENVOK_FILTER_BAYES_TOKENS_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "filter/message-data.h"

// Blocks of at most kTokenBlockMax bytes for the entries of the token
// tables that a learning batch gathers: a batch makes and drops an entry for
// every distinct token of up to a hundred messages at once, which costs
// malloc more than the rest of gathering. A freed block is kept for the
// next entry; when the last block is freed, all the memory goes back to
// malloc. The classifier's table of a message takes its entries from the
// pool too, and drops them all at once when the message is scored. A
// message learned alone takes its entries from operator new, as before:
// its table is kept while the message is learned, and a pool would only
// hold memory that the learning could use.
struct XFilterBayesTokenPool;
// Whether tables made from now on in this thread take their entries from
// its pool; tables keep where they came from.
void xfilter_bayes_token_pool_use(bool on);
XFilterBayesTokenPool *xfilter_bayes_token_pool_current(void);

// While it lives, tables made in this thread take their entries from its
// pool; then the choice before it holds again.
class XFilterBayesTokenPoolScope {
 public:
  XFilterBayesTokenPoolScope()
      : was_on_(xfilter_bayes_token_pool_current() != nullptr) {
    xfilter_bayes_token_pool_use(true);
  }
  ~XFilterBayesTokenPoolScope() { xfilter_bayes_token_pool_use(was_on_); }
  XFilterBayesTokenPoolScope(const XFilterBayesTokenPoolScope &) = delete;
  XFilterBayesTokenPoolScope &operator=(const XFilterBayesTokenPoolScope &) =
      delete;

 private:
  bool was_on_;
};
constexpr size_t kTokenBlockMax = 64;
void *xfilter_bayes_token_block_new(XFilterBayesTokenPool *pool, size_t size);
void xfilter_bayes_token_block_free(XFilterBayesTokenPool *pool, void *block,
                                    size_t size);

// The allocator of the token tables: single entries from the pool the
// table was made with, if any; anything else (the bucket arrays) from
// operator new. It never changes where an entry goes in the table or the
// order of a walk over it.
template <typename T>
struct XFilterBayesTokenAllocator {
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  XFilterBayesTokenAllocator() noexcept
      : pool(xfilter_bayes_token_pool_current()) {}
  template <typename U>
  XFilterBayesTokenAllocator(
      const XFilterBayesTokenAllocator<U> &other) noexcept
      : pool(other.pool) {}

  static constexpr bool kFits = sizeof(T) <= kTokenBlockMax && alignof(T) <= 16;
  T *allocate(size_t n) {
    if (kFits && n == 1 && pool != nullptr)
      return static_cast<T *>(xfilter_bayes_token_block_new(pool, sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T *p, size_t n) noexcept {
    if (kFits && n == 1 && pool != nullptr)
      xfilter_bayes_token_block_free(pool, p, sizeof(T));
    else
      std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const XFilterBayesTokenAllocator<U> &other) const noexcept {
    return pool == other.pool;
  }

  XFilterBayesTokenPool *pool;  // NULL: operator new
};

// The tokens of one message and how often each occurs in it. Its hashing
// and growth are std::unordered_map's own: the order of a walk over it
// decides the order of ties among the tokens a message is scored by.
using XFilterBayesTokens = std::unordered_map<
    std::string, int, std::hash<std::string>, std::equal_to<std::string>,
    XFilterBayesTokenAllocator<std::pair<const std::string, int>>>;

// Returns the table of every space-separated token of msgdata: header tokens
// keyed "From*word", "To*word", "Cc*word" and "Subject*word", content tokens
// as they are. Loads the content when needed; never fails (a NULL msgdata
// gives an empty table after the getters' precondition warnings).
XFilterBayesTokens xfilter_bayes_collect_tokens(XMessageData *msgdata);

#endif  // BRENVOK_FILTER_BAYES_TOKENS_H_
