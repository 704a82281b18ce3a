// Small string operations shared by the mail library. They work on bytes
// and ASCII case only, and allocate nothing.
#ifndef BRENVOK_UTIL_STRING_UTILS_H_
#define BRENVOK_UTIL_STRING_UTILS_H_

#include <cstddef>

// Returns a pointer into haystack at the first occurrence of needle, ignoring
// ASCII case; NULL when needle is empty, longer than haystack or not found.
const char *find_substring_nocase(const char *haystack, const char *needle);
// Removes every CR and LF at the end of str in place; returns str.
char *strip_trailing_newlines(char *str);
// Copies at most size - 1 bytes of src into dest and NUL-terminates it;
// returns dest. REQUIRES: size >= 1.
char *copy_string_bounded(char *dest, const char *src, size_t size);

// In place: removes every group from open through its matching close
// (nesting counted; through the end when unmatched) and the white space
// after it. Returns str.
char *remove_bracketed(char *str, char open, char close);
// In place: when str holds two quote characters, replaces the text from the
// first on by the text between them. Returns str.
char *extract_quoted(char *str, char quote);

#endif  // BRENVOK_UTIL_STRING_UTILS_H_
