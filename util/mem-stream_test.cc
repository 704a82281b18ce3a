/*
 * Drives the memory streams through ordinary stdio calls and compares the results with what a file
 * would give. LineReader is checked against fgets itself, run over a memory stream with the same
 * text and buffer size.
 */
#include "util/mem-stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  // stdio requires a seek or flush between writing and reading; this one also returns to the
  // start.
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
  // XY replaces cd, the seek to 8 leaves two zeros after the sixth byte, and the mark lands at
  // index 8, nine bytes in all. The length is explicit because a C string would end at the first
  // zero.
  EXPECT_EQ(read_all(fp), std::string("abXYef\0\0!", 9));

  // Megabytes, written in pieces of every size, come back whole.
  rewind(fp);
  std::string big;
  // Piece sizes run upwards from 0, so writes both smaller and larger than a stdio buffer occur.
  // The first bytes overwrite the nine already there.
  for (int i = 0; big.size() < 3000000; i++) {
    std::string piece(i % 9000, static_cast<char>('a' + i % 26));
    fwrite(piece.data(), 1, piece.size(), fp);
    big += piece;
  }
  rewind(fp);
  // A plain comparison keeps a failure from printing megabytes.
  EXPECT_TRUE(read_all(fp) == big);
  EXPECT_EQ(fclose(fp), 0);
}

TEST(MemStreamTest, ContentsAreWhatWasWrittenOnceFlushed) {
  const std::string *contents = nullptr;
  FILE *fp = mem_stream_new_with_contents(&contents);
  ASSERT_NE(fp, nullptr);
  ASSERT_NE(contents, nullptr);
  fputs("one\n", fp);
  fwrite("t\0o\n", 1, 4, fp);
  // Until the flush, written bytes may sit in stdio's buffer and be absent from the string.
  ASSERT_EQ(fflush(fp), 0);
  EXPECT_EQ(*contents, std::string("one\nt\0o\n", 8));
  EXPECT_EQ(fclose(fp), 0);
}

// The lines fgets reads from a stream holding text, with a buffer of size.
std::vector<std::string> lines_by_fgets(const std::string &text, int size) {
  FILE *fp = mem_stream_new();
  fwrite(text.data(), 1, text.size(), fp);
  rewind(fp);
  std::vector<char> buf(size);
  std::vector<std::string> out;
  while (fgets(buf.data(), size, fp) != nullptr) out.emplace_back(buf.data());
  fclose(fp);
  return out;
}

// Both sides build strings from the C buffer, so bytes between a NUL and the end of that piece are
// not compared.
TEST(LineReaderTest, CutsLinesAsFgetsDoes) {
  const std::string texts[] = {
      "",
      "\n",
      "one\ntwo\r\nthree",
      "no line end",
      "\n\n\nend\n",
      std::string("a NUL\0 hides the rest\nnext\n", 28),
      std::string(20000, 'x') + "\n" + std::string(8191, 'y') + "\nz",
      std::string(8190, 'c') + "\r\n" + std::string(8192, 'd'),
  };
  for (const std::string &text : texts) {
    // Size 2 yields one byte per call. With 8192, the 8191 y's fill a buffer exactly and their
    // line feed comes alone; the 8190 c's are cut between CR and LF.
    for (int size : {2, 3, 16, 8192}) {
      SCOPED_TRACE(text.substr(0, 20) + " / " + std::to_string(size));
      LineReader reader(text);
      std::vector<char> buf(size);
      std::vector<std::string> got;
      while (reader.next(buf.data(), size)) got.emplace_back(buf.data());
      EXPECT_TRUE(got == lines_by_fgets(text, size));
    }
  }
}

}  // namespace
