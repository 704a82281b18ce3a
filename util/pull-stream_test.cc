#include "util/pull-stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "util/owned.h"

namespace {

// Hands out the pieces one per call, then ends (failing, when asked to).
class Pieces : public PullProducer {
 public:
  Pieces(std::vector<std::string> pieces, bool fail, int *calls)
      : pieces_(std::move(pieces)), fail_(fail), calls_(calls) {}
  bool more(std::string *out, bool *failed) override {
    ++*calls_;
    if (next_ == pieces_.size()) {
      if (fail_) *failed = true;
      return false;
    }
    *out += pieces_[next_++];
    return true;
  }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  bool fail_;
  int *calls_;
};

std::vector<std::string> lines_of(FILE *fp) {
  std::vector<std::string> lines;
  char line[8];
  while (fgets(line, sizeof(line), fp) != nullptr) lines.push_back(line);
  return lines;
}

TEST(PullStreamTest, LinesReadAsTheyWouldBeFromTheWholeText) {
  static const struct {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;  // through a 8-byte buffer
  } kCases[] = {
      {{}, {}},
      {{"one\ntwo\n"}, {"one\n", "two\n"}},
      // A line across pieces, empty pieces, and one longer than the buffer.
      {{"o", "", "ne\ntw", "o"}, {"one\n", "two"}},
      {{"abcdefghij\n"}, {"abcdefg", "hij\n"}},
      {{"ab", "c\r", "\n", "\n"}, {"abc\r\n", "\n"}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.pieces));
    int calls = 0;
    FilePtr fp(
        pull_stream_new(std::make_unique<Pieces>(c.pieces, false, &calls)));
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(calls, 0);  // nothing is made before it is read
    EXPECT_EQ(lines_of(fp.get()), c.lines);
    EXPECT_TRUE(feof(fp.get()));
    EXPECT_FALSE(ferror(fp.get()));
  }
}

TEST(PullStreamTest, AFailedProducerShowsAsAReadError) {
  int calls = 0;
  FilePtr fp(pull_stream_new(std::make_unique<Pieces>(
      std::vector<std::string>{"a\nb"}, true, &calls)));
  ASSERT_NE(fp, nullptr);
  char line[8];
  ASSERT_NE(fgets(line, sizeof(line), fp.get()), nullptr);
  EXPECT_STREQ(line, "a\n");
  // The unfinished line is lost with the failure, as fgets loses it.
  EXPECT_EQ(fgets(line, sizeof(line), fp.get()), nullptr);
  EXPECT_TRUE(ferror(fp.get()));
}

}  // namespace
