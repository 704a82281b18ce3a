#include "util/mem-stream.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string read_all(FILE *fp) {
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) out.append(buf, n);
  return out;
}

TEST(MemStreamTest, WhatIsWrittenIsReadBackAfterASeek) {
  FILE *fp = mem_stream_new();
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(fileno(fp), -1);
  fputs("first line\r\n", fp);
  fprintf(fp, "%s %d\n", "second", 2);
  rewind(fp);
  char line[64];
  ASSERT_NE(fgets(line, sizeof(line), fp), nullptr);
  EXPECT_STREQ(line, "first line\r\n");
  ASSERT_NE(fgets(line, sizeof(line), fp), nullptr);
  EXPECT_STREQ(line, "second 2\n");
  EXPECT_EQ(fgets(line, sizeof(line), fp), nullptr);
  EXPECT_TRUE(feof(fp));
  EXPECT_FALSE(ferror(fp));
  EXPECT_EQ(fclose(fp), 0);
}

TEST(MemStreamTest, SeeksOverwritesAndGrowsLikeAFile) {
  FILE *fp = mem_stream_new();
  ASSERT_NE(fp, nullptr);
  fputs("abcdef", fp);
  ASSERT_EQ(fseek(fp, 2, SEEK_SET), 0);
  fputs("XY", fp);
  ASSERT_EQ(fseek(fp, 0, SEEK_END), 0);
  EXPECT_EQ(ftell(fp), 6);
  ASSERT_EQ(fseek(fp, 2, SEEK_END), 0);  // past the end: a gap of zeros
  fputs("!", fp);
  EXPECT_NE(fseek(fp, -20, SEEK_CUR), 0);  // before the start
  rewind(fp);
  EXPECT_EQ(read_all(fp), std::string("abXYef\0\0!", 9));

  // Megabytes, written in pieces of every size, come back whole.
  rewind(fp);
  std::string big;
  for (int i = 0; big.size() < 3000000; i++) {
    std::string piece(i % 9000, static_cast<char>('a' + i % 26));
    fwrite(piece.data(), 1, piece.size(), fp);
    big += piece;
  }
  rewind(fp);
  EXPECT_TRUE(read_all(fp) == big);
  EXPECT_EQ(fclose(fp), 0);
}

}  // namespace
