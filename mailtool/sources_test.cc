/*
 * Checks how parse_format_values() sorts a list of names into a source format and an output
 * format. The two kinds may come in either order, a later source format replaces an earlier one,
 * and unknown names fail.
 */
#include "mailtool/sources.h"

#include <gtest/gtest.h>

#include <vector>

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
    // Builds the null-terminated array that the parser walks; the final null is what ends its
    // loop, also for an empty list.
    std::vector<char *> values;
    for (const char *v : c.values) values.push_back(const_cast<char *>(v));
    values.push_back(nullptr);
    // These defaults must survive when no value names that kind, as the first case shows.
    SourceFormat source = SourceFormat::kAuto;
    std::string output = "text", error;
    EXPECT_EQ(parse_format_values(values.data(), &source, &output, &error), c.ok)
        << (c.values.empty() ? "" : c.values[0]);
    if (!c.ok) {
      EXPECT_NE(error.find("unknown format"), std::string::npos);
      continue;
    }
    EXPECT_EQ(source, c.source);
    EXPECT_EQ(output, c.output);
  }
}

TEST(SourcesTest, OutputFormatsAreRefusedWhereThereIsNoOutputToShape) {
  char json[] = "json";
  char *values[] = {json, nullptr};
  SourceFormat source = SourceFormat::kAuto;
  std::string error;
  // "json" is valid only when the caller passes a place for an output format.
  EXPECT_FALSE(parse_format_values(values, &source, nullptr, &error));
}

}  // namespace
