/*
 * Checks how parse_format_values() sorts words into a source format or an output format, and how
 * SourceWalk reports its progress. The format tests hand over null-terminated arrays and look at
 * the values or the error left behind. The progress test writes real files to a temporary
 * directory and samples fraction_done() after each message.
 */
#include "brenvok-mail/sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/testutil.h"

namespace {

TEST(SourcesTest, FormatValuesNameASourceFormatOrAnOutputFormat) {
  static const struct {
    std::vector<const char *> values;
    bool ok;
    SourceFormat source;
    const char *output;
  } cases[] = {
      {{}, true, SourceFormat::kAuto, "text"},
      {{"mbox"}, true, SourceFormat::kMbox, "text"},
      {{"json"}, true, SourceFormat::kAuto, "json"},
      {{"maildir", "tsv"}, true, SourceFormat::kMaildir, "tsv"},
      {{"tsv", "mh"}, true, SourceFormat::kMh, "tsv"},
      {{"dir", "auto"}, true, SourceFormat::kAuto, "text"},
      {{"file"}, true, SourceFormat::kFile, "text"},
      {{"xml"}, false, SourceFormat::kAuto, "text"},
      {{"MBOX"}, false, SourceFormat::kAuto, "text"},
  };
  for (const auto &c : cases) {
    std::vector<char *> values;
    for (const char *v : c.values) values.push_back(const_cast<char *>(v));
    // The null marks the end of the values, so even the row without values passes an array of one
    // element.
    values.push_back(nullptr);
    // Starting from kAuto and "text" lets a row such as {"mbox"} show that the format it does not
    // name keeps its value.
    SourceFormat source = SourceFormat::kAuto;
    std::string output = "text", error;
    EXPECT_EQ(parse_format_values(values.data(), &source, &output, &error),
              c.ok)
        << (c.values.empty() ? "" : c.values[0]);
    if (!c.ok) {
      EXPECT_NE(error.find("unknown format"), std::string::npos);
      continue;
    }
    EXPECT_EQ(source, c.source);
    EXPECT_EQ(output, c.output);
  }
}

TEST(SourcesTest, TheWalkKnowsHowFarItIsInAnMbox) {
  ScopedTempDir dir;
  std::string message = "Subject: m\n\n" + std::string(100, 'x') + "\n";
  std::string mbox;
  // Each message takes 34 + 113 + 1 = 148 bytes, 592 in all. Without its blank line the first is
  // 147 / 592 of one source out of two, about 0.124.
  for (int i = 0; i < 4; i++)
    mbox += "From a@b Mon Dec 21 10:00:00 2026\n" + message + "\n";
  std::string path = dir.file("box");
  ASSERT_TRUE(g_file_set_contents(path.c_str(), mbox.c_str(), -1, nullptr));
  std::string file = dir.file("one.eml");
  ASSERT_TRUE(g_file_set_contents(file.c_str(), message.c_str(), -1, nullptr));

  SourceWalk walk({path, file}, SourceFormat::kAuto, false);
  SourceMessage msg;
  std::string error;
  EXPECT_EQ(walk.fraction_done(), 0);
  std::vector<double> seen;
  while (walk.next(&msg, &error) == 1) seen.push_back(walk.fraction_done());
  // An error would end the loop early as well; stopping here keeps the indexes below within the
  // vector.
  ASSERT_EQ(seen.size(), 5u);
  // Each mbox message is a quarter of the first of two sources (the blank
  // separator lines are not counted, so slightly less).
  EXPECT_NEAR(seen[0], 0.125, 0.01);
  EXPECT_NEAR(seen[1], 0.25, 0.02);
  EXPECT_NEAR(seen[3], 0.5, 0.03);
  EXPECT_NEAR(seen[4], 1.0, 1e-9);
  EXPECT_EQ(walk.fraction_done(), 1.0);
}

TEST(SourcesTest, OutputFormatsAreRefusedWhereThereIsNoOutputToShape) {
  char json[] = "json";
  // The same word is accepted in the table above; only the null output_format makes it an error
  // here.
  char *values[] = {json, nullptr};
  SourceFormat source = SourceFormat::kAuto;
  std::string error;
  EXPECT_FALSE(parse_format_values(values, &source, nullptr, &error));
}

}  // namespace
