// Unsigned numbers as little-endian bytes, for the file formats that are
// written byte by byte (the journal, the logistic model's header).
#ifndef BRENVOK_UTIL_LITTLE_ENDIAN_H_
#define BRENVOK_UTIL_LITTLE_ENDIAN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Appends the n low bytes of v to *out, the lowest first.
inline void le_put(std::string *out, uint64_t v, int n) {
  for (int i = 0; i < n; i++) out->push_back(static_cast<char>(v >> (8 * i)));
}

// The number of the n bytes of in at at, the lowest first.
// REQUIRES: at + n <= in.size().
inline uint64_t le_get(std::string_view in, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++)
    v |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i]))
         << (8 * i);
  return v;
}

#endif  // BRENVOK_UTIL_LITTLE_ENDIAN_H_
