#include "kvs/depot-map.h"

#include <depot.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "util/testutil.h"

namespace {

// Pairs of keys with equal second hashes that share a bucket at 8,191
// buckets (QDBM's default): each pair lies in one tree and is ordered by the
// key comparison alone. The last two pairs differ in length as well.
const std::vector<std::pair<std::string, std::string>> kCollidingAt8191 = {
    {"pnxtMaYZuU", "TVkKPEHaHo"}, {"oelXlgLKCS", "Iqw8Qpmx63"},
    {"veNrP0trOw", "cwxaKudpES"}, {"GlLZjyT53", "4WNPGxMaiA"},
    {"qksFwe4lp", "DT0qIEUCBx"},
};

int32_t int_at(const std::string &image, size_t offset) {
  int32_t v;
  memcpy(&v, image.data() + offset, sizeof(v));
  return v;
}

void set_int(std::string *image, size_t offset, int32_t v) {
  memcpy(image->data() + offset, &v, sizeof(v));
}

class DepotMapTest : public testing::Test {
 protected:
  std::string path() const { return dir_.file("map.db"); }

  // A store with the given records written through Depot, and its file.
  std::string build(
      int bnum, const std::vector<std::pair<std::string, std::string>> &records,
      const std::vector<std::string> &deleted = {}) {
    DEPOT *depot =
        dpopen(path().c_str(), DP_OWRITER | DP_OCREAT | DP_OTRUNC, bnum);
    EXPECT_NE(depot, nullptr);
    for (const auto &[key, value] : records)
      EXPECT_TRUE(dpput(depot, key.data(), key.size(), value.data(),
                        value.size(), DP_DOVER));
    for (const std::string &key : deleted)
      EXPECT_TRUE(dpout(depot, key.data(), key.size()));
    EXPECT_TRUE(dpclose(depot));
    return read_file(path());
  }

  // The value the image holds for key, or "<absent>" / "<unknown>".
  static std::string value_of(const std::string &image,
                              const std::string &key) {
    DepotRecord r = depot_image_find(image, 0, key);
    switch (r.found) {
      case DepotFind::kRecord:
        return image.substr(r.value_offset, r.value_size);
      case DepotFind::kAbsent:
        return "<absent>";
      case DepotFind::kUnknown:
        break;
    }
    return "<unknown>";
  }

  // What a map that reads the file says for key in image, through a handle
  // made by hand from the image's header as dpopen() fills it, so that a
  // corrupt image reaches the search unchecked.
  std::string file_value_of(const std::string &image, const std::string &key) {
    std::string file = dir_.file("copy.db");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << image;
    int fd = open(file.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    DEPOT depot = {};
    depot.fd = fd;
    depot.fsiz = static_cast<int>(image.size());
    std::vector<int> buckets;
    if (image.size() >= 48) {
      int32_t bnum = int_at(image, 32);
      if (bnum > 0 && static_cast<size_t>(bnum) <= (image.size() - 48) / 4) {
        buckets.resize(bnum);
        memcpy(buckets.data(), image.data() + 48, bnum * sizeof(int));
        depot.buckets = buckets.data();
        depot.bnum = bnum;
      }
    }
    std::string result = "<unknown>";
    {
      DepotMap reader(&depot, LONG_MAX);
      DepotRecord r = reader.find(key);
      if (r.found == DepotFind::kAbsent) result = "<absent>";
      if (r.found == DepotFind::kRecord) {
        result.assign(r.value_size, '\0');
        if (!reader.copy_value(r, result.data(), result.size()))
          result = "<unreadable>";
      }
    }
    close(fd);
    return result;
  }

  // Both searches give expected for key.
  void expect_value(const std::string &image, const std::string &key,
                    const std::string &expected) {
    EXPECT_EQ(value_of(image, key), expected) << key << " in the image";
    EXPECT_EQ(file_value_of(image, key), expected) << key << " in the file";
  }

  ScopedTempDir dir_;
};

TEST_F(DepotMapTest, FindsWhatDepotStoredAndNothingElse) {
  std::vector<std::pair<std::string, std::string>> records;
  for (const auto &[a, b] : kCollidingAt8191) {
    records.push_back({a, "first " + a});
    records.push_back({b, "second " + b});
  }
  // Four-byte keys hash differently from all others.
  records.push_back({"abcd", "four"});
  records.push_back({"", "empty key"});
  records.push_back({"grown", "x"});
  records.push_back({"grown", "a value that no longer fits in place"});
  records.push_back({"shrunk", "a long value at first"});
  records.push_back({"shrunk", "short"});
  for (int i = 0; i < 3000; i++)
    records.push_back({"token" + std::to_string(i), std::to_string(i)});
  std::string image = build(0, records, {"token7", "TVkKPEHaHo"});

  expect_value(image, "pnxtMaYZuU", "first pnxtMaYZuU");
  expect_value(image, "TVkKPEHaHo", "<absent>");
  for (size_t i = 1; i < kCollidingAt8191.size(); i++) {
    expect_value(image, kCollidingAt8191[i].first,
                 "first " + kCollidingAt8191[i].first);
    expect_value(image, kCollidingAt8191[i].second,
                 "second " + kCollidingAt8191[i].second);
  }
  expect_value(image, "abcd", "four");
  expect_value(image, "", "empty key");
  expect_value(image, "grown", "a value that no longer fits in place");
  expect_value(image, "shrunk", "short");
  expect_value(image, "token7", "<absent>");
  for (int i : {0, 6, 8, 1234, 2999})
    expect_value(image, "token" + std::to_string(i), std::to_string(i));
  for (const char *absent : {"token3000", "Token1", "token", "abce", "x"})
    expect_value(image, absent, "<absent>");
}

TEST_F(DepotMapTest, ACorruptFileIsNeverReadOutsideItsBytes) {
  std::string good =
      build(1, {{"root", "1111"}, {"other", "2222"}, {"third", "3333"}});
  const size_t root = int_at(good, 48);  // the only bucket
  ASSERT_EQ(value_of(good, "root"), "1111");
  ASSERT_EQ(value_of(good, "other"), "2222");

  struct Case {
    const char *what;
    std::function<void(std::string *)> corrupt;
    const char *key;
  };
  const std::vector<Case> cases = {
      {"header cut short", [](std::string *i) { i->resize(20); }, "root"},
      {"bucket count larger than the file",
       [](std::string *i) { set_int(i, 32, 1 << 30); }, "root"},
      {"bucket count negative", [](std::string *i) { set_int(i, 32, -1); },
       "root"},
      {"bucket beyond the end",
       [](std::string *i) {
         set_int(i, 48, static_cast<int32_t>(i->size()) + 8);
       },
       "root"},
      {"bucket pointing into the header",
       [](std::string *i) { set_int(i, 48, 8); }, "root"},
      {"bucket negative", [](std::string *i) { set_int(i, 48, -28); }, "root"},
      {"record head cut off", [root](std::string *i) { i->resize(root + 10); },
       "root"},
      {"key size beyond the end",
       [root](std::string *i) { set_int(i, root + 8, 1 << 30); }, "root"},
      {"key size negative",
       [root](std::string *i) { set_int(i, root + 8, -4); }, "root"},
      {"value size beyond the end",
       [root](std::string *i) { set_int(i, root + 12, 1 << 30); }, "root"},
      {"value size negative",
       [root](std::string *i) { set_int(i, root + 12, -1); }, "root"},
      {"a tree that loops",
       [root](std::string *i) {
         set_int(i, root + 20, static_cast<int32_t>(root));
         set_int(i, root + 24, static_cast<int32_t>(root));
       },
       "nowhere"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string image = good;
    c.corrupt(&image);
    // An exact-size copy, so that the sanitizers catch any read past it.
    std::vector<char> exact(image.begin(), image.end());
    DepotRecord r = depot_image_find(
        std::string_view(exact.data(), exact.size()), 0, c.key);
    EXPECT_EQ(r.found, DepotFind::kUnknown);
    EXPECT_EQ(file_value_of(image, c.key), "<unknown>");
  }
}

// Both ways of looking up, reading the file and mapping it, follow what
// Depot writes.
TEST_F(DepotMapTest, LookupsFollowDepotsWrites) {
  for (long read_budget : {LONG_MAX, 0L}) {
    SCOPED_TRACE(read_budget);
    DEPOT *depot =
        dpopen(path().c_str(), DP_OWRITER | DP_OCREAT | DP_OTRUNC, 0);
    ASSERT_NE(depot, nullptr);
    {
      DepotMap map(depot, read_budget);
      EXPECT_EQ(map.find("k1").found, DepotFind::kAbsent);
      // Far more than the room the first map leaves past the end of the
      // file, and more than one read takes.
      std::string big(200000, 'v');
      for (int i = 0; i < 20; i++) {
        std::string key = "k" + std::to_string(i);
        ASSERT_TRUE(
            dpput(depot, key.data(), -1, big.data(), big.size(), DP_DOVER));
        DepotRecord r = map.find(key);
        ASSERT_EQ(r.found, DepotFind::kRecord) << key;
        ASSERT_EQ(r.value_size, static_cast<int>(big.size()));
        std::string value(r.value_size, '\0');
        ASSERT_TRUE(map.copy_value(r, value.data(), value.size()));
        EXPECT_EQ(value, big);
        EXPECT_FALSE(map.copy_value(r, value.data(), value.size() + 1));
      }
      ASSERT_TRUE(dpout(depot, "k3", -1));
      EXPECT_EQ(map.find("k3").found, DepotFind::kAbsent);
      depot->fatal = 1;  // after a fatal error only Depot may answer
      EXPECT_EQ(map.find("k4").found, DepotFind::kUnknown);
      depot->fatal = 0;
    }
    EXPECT_TRUE(dpclose(depot));

    depot = dpopen(path().c_str(), DP_OREADER, 0);
    ASSERT_NE(depot, nullptr);
    {
      DepotMap map(depot, read_budget);  // a reader answers as well
      EXPECT_EQ(map.find("k5").found, DepotFind::kRecord);
      EXPECT_EQ(map.find("k3").found, DepotFind::kAbsent);
    }
    EXPECT_TRUE(dpclose(depot));
  }
}

// A map reads the file for its first lookups, then maps it: both give the
// same answers.
TEST_F(DepotMapTest, TheFirstLookupsReadTheFileAndLaterOnesUseTheMap) {
  std::vector<std::pair<std::string, std::string>> records;
  for (int i = 0; i < 100; i++)
    records.push_back({"t" + std::to_string(i), std::to_string(i * 7)});
  build(0, records);
  DEPOT *depot = dpopen(path().c_str(), DP_OREADER, 0);
  ASSERT_NE(depot, nullptr);
  {
    DepotMap map(depot, 50);
    for (int round = 0; round < 2; round++) {
      for (int i = 0; i < 120; i++) {
        std::string key = "t" + std::to_string(i);
        DepotRecord r = map.find(key);
        if (i >= 100) {
          EXPECT_EQ(r.found, DepotFind::kAbsent) << key;
          continue;
        }
        ASSERT_EQ(r.found, DepotFind::kRecord) << key;
        std::string value(r.value_size, '\0');
        ASSERT_TRUE(map.copy_value(r, value.data(), value.size()));
        EXPECT_EQ(value, std::to_string(i * 7)) << key << " round " << round;
      }
    }
    // The lookup that found the budget spent was the first through the map.
    EXPECT_TRUE(map.mapped());
    EXPECT_GE(map.reads(), 50);
    EXPECT_LT(map.reads(), 60);
  }
  EXPECT_TRUE(dpclose(depot));
}

// By default the reads stop at one for every two pages of the file: a small
// file is mapped at once, a bigger one after reads in proportion to it.
TEST_F(DepotMapTest, TheReadsBeforeTheMapGrowWithTheFile) {
  struct Case {
    int bnum;  // 0: Depot's default
    int records;
    int value_size;
  };
  for (Case c : {Case{7, 10, 4}, Case{0, 2000, 100}, Case{0, 6000, 200}}) {
    SCOPED_TRACE(c.records);
    std::vector<std::pair<std::string, std::string>> records;
    for (int i = 0; i < c.records; i++)
      records.push_back({"t" + std::to_string(i),
                         std::string(c.value_size, static_cast<char>(i))});
    std::string image = build(c.bnum, records);
    long budget = static_cast<long>(image.size()) /
                  (DepotMap::kPageSize * DepotMap::kPagesPerRead);
    DEPOT *depot = dpopen(path().c_str(), DP_OREADER, 0);
    ASSERT_NE(depot, nullptr);
    {
      DepotMap map(depot);
      long lookups = 0;
      for (int i = 0; i < c.records; i++, lookups++) {
        std::string key = "t" + std::to_string(i);
        DepotRecord r = map.find(key);
        ASSERT_EQ(r.found, DepotFind::kRecord) << key;
        std::string value(r.value_size, '\0');
        ASSERT_TRUE(map.copy_value(r, value.data(), value.size()));
        ASSERT_EQ(value, records[i].second) << key;
        if (map.mapped()) break;
      }
      EXPECT_TRUE(map.mapped());
      if (budget == 0) {
        EXPECT_EQ(map.reads(), 0);
        EXPECT_EQ(lookups, 0);
      } else {
        // A lookup reads each record it visits: a few past the budget.
        EXPECT_GE(map.reads(), budget);
        EXPECT_LT(map.reads(), budget + 10);
        EXPECT_GT(lookups, 0);
      }
    }
    EXPECT_TRUE(dpclose(depot));
  }
}

}  // namespace
