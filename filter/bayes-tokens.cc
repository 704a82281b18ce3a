#include "filter/bayes-tokens.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Free blocks of each size class (16, 32, 48 and 64 bytes), linked through
// their first bytes, and the unused rest of the chunk blocks are cut from.
constexpr size_t kBlockUnit = 16;
constexpr size_t kClasses = kTokenBlockMax / kBlockUnit;
constexpr size_t kChunkSize = 16 * 1024;

struct FreeBlock {
  FreeBlock *next;
};

// The head of each chunk, which links the chunks.
struct alignas(16) Chunk {
  Chunk *next;
};

size_t class_of(size_t size) {
  return (size + kBlockUnit - 1) / kBlockUnit - 1;
}

// The address sanitizer sees an entry used after it was freed only when
// each comes from operator new: its builds use no pool.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPoolAvailable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPoolAvailable = false;
#else
constexpr bool kPoolAvailable = true;
#endif
#else
constexpr bool kPoolAvailable = true;
#endif

}  // namespace

struct XFilterBayesTokenPool {
  FreeBlock *free[kClasses];
  char *rest;
  size_t rest_size;
  Chunk *chunks;
  size_t in_use;  // blocks handed out and not freed
};

namespace {

// Each thread's pool, and whether new tables use it. The pools are never
// destroyed: a table may outlive the batch that made it.
thread_local XFilterBayesTokenPool thread_pool = {};
thread_local bool pool_on = false;

void release_chunks(XFilterBayesTokenPool *pool) {
  while (Chunk *c = pool->chunks) {
    pool->chunks = c->next;
    free(c);
  }
  *pool = XFilterBayesTokenPool{};
}

}  // namespace

void xfilter_bayes_token_pool_use(bool on) { pool_on = on && kPoolAvailable; }

XFilterBayesTokenPool *xfilter_bayes_token_pool_current(void) {
  return pool_on ? &thread_pool : nullptr;
}

void *xfilter_bayes_token_block_new(XFilterBayesTokenPool *pool, size_t size) {
  size_t c = class_of(size);
  if (FreeBlock *block = pool->free[c]) {
    pool->free[c] = block->next;
    pool->in_use++;
    return block;
  }
  size_t bytes = (c + 1) * kBlockUnit;
  if (pool->rest_size < bytes) {
    // A new chunk; the few bytes left of the old one stay unused.
    auto *chunk = static_cast<Chunk *>(malloc(kChunkSize));
    if (chunk == nullptr) throw std::bad_alloc();
    chunk->next = pool->chunks;
    pool->chunks = chunk;
    pool->rest = reinterpret_cast<char *>(chunk + 1);
    pool->rest_size = kChunkSize - sizeof(Chunk);
  }
  void *block = pool->rest;
  pool->rest += bytes;
  pool->rest_size -= bytes;
  pool->in_use++;
  return block;
}

void xfilter_bayes_token_block_free(XFilterBayesTokenPool *pool, void *block,
                                    size_t size) {
  if (--pool->in_use == 0) {
    release_chunks(pool);
    return;
  }
  size_t c = class_of(size);
  auto *b = static_cast<FreeBlock *>(block);
  b->next = pool->free[c];
  pool->free[c] = b;
}

namespace {

// Raises the count of every space-separated piece of text by one, keyed
// "prefix*piece" when prefix is given. Only 0x20 separates: tabs and line
// ends belong to the tokens.
void add_tokens(XFilterBayesTokens &table, const char *text,
                const char *prefix) {
  if (text == nullptr) return;
  std::string key;
  const char *p = text;
  while (*p != '\0') {
    while (*p == ' ') p++;
    const char *stop = strchr(p, ' ');
    if (stop == nullptr) stop = p + strlen(p);
    if (stop > p) {
      key.clear();
      if (prefix != nullptr) {
        key += prefix;
        key += '*';
      }
      key.append(p, stop - p);
      table[key]++;
    }
    p = stop;
  }
}

}  // namespace

XFilterBayesTokens xfilter_bayes_collect_tokens(XMessageData *msgdata) {
  XFilterBayesTokens table;
  static const struct {
    int index;
    const char *prefix;
  } kHeaders[] = {
      {XMD_FROM, "From"},
      {XMD_TO, "To"},
      {XMD_CC, "Cc"},
      {XMD_SUBJECT, "Subject"},
  };
  for (const auto &h : kHeaders)
    add_tokens(table, xfilter_message_data_get_attribute(msgdata, h.index),
               h.prefix);
  add_tokens(table, xfilter_message_data_get_content(msgdata), nullptr);
  return table;
}
