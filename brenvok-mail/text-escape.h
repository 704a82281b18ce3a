// Text that goes into machine-read output lines.
#ifndef BRENVOK_MAIL_TEXT_ESCAPE_H_
#define BRENVOK_MAIL_TEXT_ESCAPE_H_

#include <string>
#include <string_view>

// s as a JSON string with its quotes. Control characters, quotes and
// backslashes are escaped; a byte that is not part of valid UTF-8 becomes
// the character of the same number (\u00XX), so the line stays valid JSON.
std::string json_string(std::string_view s);
// s with tab, line feed, carriage return and backslash written as \t, \n,
// \r and \\, so that it fills exactly one field of a tab-separated line.
std::string tsv_field(std::string_view s);

#endif  // BRENVOK_MAIL_TEXT_ESCAPE_H_
