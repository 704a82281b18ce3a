#include "mail/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string decode(const std::string &text, int len = -1) {
  std::string out(text.size() + 4, '\0');
  int n = base64_decode(reinterpret_cast<unsigned char *>(out.data()),
                        text.c_str(), len);
  out.resize(n);
  return out;
}

TEST(Base64DecodeTest, Groups) {
  static const struct {
    const char *in;
    std::string out;
  } cases[] = {
      {"SGVsbG8=", "Hello"},
      {"SGVsbA==", "Hell"},
      {"SGVs", "Hel"},
      {"SGVsbG8", "Hel"},           // an incomplete last group is ignored
      {"SG=sbG8=", "Hlo"},          // "=" in the third place ends the group
      {"SGVs*G8=", "Hel"},          // a bad character stops at its group
      {"SGVsbA==SGVs", "HellHel"},  // decoding goes on after padding
      {"AAEC", std::string("\0\1\2", 3)},
      {"////", "\xFF\xFF\xFF"},
      {"", ""},
      {"=AAA", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(decode(c.in), c.out) << c.in;
  }
  EXPECT_EQ(decode("SGVsbG8=", 4), "Hel") << "only len characters";
}

}  // namespace
