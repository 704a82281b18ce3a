// Small string operations shared by the mail library. They work on bytes
// and ASCII case only, and allocate nothing.
#ifndef BRENVOK_UTIL_STRING_UTILS_H_
#define BRENVOK_UTIL_STRING_UTILS_H_

#include <cstddef>

// Returns a pointer into haystack at the first occurrence of needle, ignoring
// ASCII case; NULL when needle is empty, longer than haystack or not found.
// REQUIRES: haystack and needle != NULL.
const char *find_substring_nocase(const char *haystack, const char *needle);
// Removes every CR and LF at the end of str in place; returns str.
// REQUIRES: str != NULL.
char *strip_trailing_newlines(char *str);
// Copies at most size - 1 bytes of src into dest and NUL-terminates it;
// returns dest. REQUIRES: dest and src != NULL, size >= 1.
char *copy_string_bounded(char *dest, const char *src, size_t size);

// Returns the value of a hexadecimal digit in either case, or -1.
int hex_digit_value(char c);

// Writes "<path>: " and then the system error for errno with prefix to
// standard error, as file-system failures are reported.
void report_file_error(const char *path, const char *prefix);

// In place: removes every group from open through its matching close
// (nesting counted; through the end when unmatched) and the white space
// after it. Returns str.
// REQUIRES: str != NULL.
char *remove_bracketed(char *str, char open, char close);
// In place: when str holds two quote characters, replaces the text from the
// first on by the text between them. Returns str.
// REQUIRES: str != NULL.
char *extract_quoted(char *str, char quote);

// In place: keeps only the contents of each top-level open...close group
// (nested brackets stay inside), joined by one space; an unclosed group runs
// to the end. Returns str.
// REQUIRES: str != NULL.
char *extract_bracketed(char *str, char open, char close);
// As extract_bracketed(), but a backslash copies the next character
// literally, and such a character does not count for nesting.
char *extract_bracketed_with_escape(char *str, char open, char close);
// In place: from the first quote on, keeps the characters up to the next
// unescaped quote, backslash escapes resolved. Returns str.
// REQUIRES: str != NULL.
char *extract_quoted_with_escape(char *str, char quote);
// In place: deletes every space, tab, CR, LF, vertical tab and form feed.
// REQUIRES: str != NULL.
char *remove_all_space(char *str);
// In place: replaces every ASCII control character (0x00-0x1F, 0x7F) by c.
// REQUIRES: str != NULL.
char *replace_control_chars(char *str, char c);

#endif  // BRENVOK_UTIL_STRING_UTILS_H_
