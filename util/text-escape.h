// Text that goes into machine-read output lines and text files: JSON
// strings, tab-separated fields, and bytes written as printable UTF-8.
#ifndef BRENVOK_UTIL_TEXT_ESCAPE_H_
#define BRENVOK_UTIL_TEXT_ESCAPE_H_

#include <string>
#include <string_view>

// s as a JSON string with its quotes. Control characters, quotes and
// backslashes are escaped; a byte that is not part of valid UTF-8 becomes
// the character of the same number (\u00XX), so the line stays valid JSON.
std::string json_string(std::string_view s);
// s with tab, line feed, carriage return and backslash written as \t, \n,
// \r and \\, so that it fills exactly one field of a tab-separated line.
std::string tsv_field(std::string_view s);

// Any bytes as printable UTF-8 that unescape_bytes() turns back into the
// same bytes: backslash, tab, line feed and carriage return written as \\,
// \t, \n and \r, other control bytes and bytes that are not UTF-8 as \xHH.
std::string escape_bytes(std::string_view bytes);
// The four characters \xHH of byte.
std::string hex_escape(unsigned char byte);
// Reads text written by escape_bytes() into *bytes. False with *why for an
// unknown escape, an unescaped control byte or text that is not UTF-8.
bool unescape_bytes(std::string_view text, std::string *bytes,
                    std::string *why);

#endif  // BRENVOK_UTIL_TEXT_ESCAPE_H_
