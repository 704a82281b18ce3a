#include "kvs/depot-map.h"

#include <depot.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

  EXPECT_EQ(value_of(image, "pnxtMaYZuU"), "first pnxtMaYZuU");
  EXPECT_EQ(value_of(image, "TVkKPEHaHo"), "<absent>");
  for (size_t i = 1; i < kCollidingAt8191.size(); i++) {
    EXPECT_EQ(value_of(image, kCollidingAt8191[i].first),
              "first " + kCollidingAt8191[i].first);
    EXPECT_EQ(value_of(image, kCollidingAt8191[i].second),
              "second " + kCollidingAt8191[i].second);
  }
  EXPECT_EQ(value_of(image, "abcd"), "four");
  EXPECT_EQ(value_of(image, ""), "empty key");
  EXPECT_EQ(value_of(image, "grown"), "a value that no longer fits in place");
  EXPECT_EQ(value_of(image, "shrunk"), "short");
  EXPECT_EQ(value_of(image, "token7"), "<absent>");
  for (int i : {0, 6, 8, 1234, 2999})
    EXPECT_EQ(value_of(image, "token" + std::to_string(i)), std::to_string(i));
  for (const char *absent : {"token3000", "Token1", "token", "abce", "x"})
    EXPECT_EQ(value_of(image, absent), "<absent>") << absent;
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
  }
}

TEST_F(DepotMapTest, TheMapOfAnOpenStoreFollowsDepotsWrites) {
  DEPOT *depot = dpopen(path().c_str(), DP_OWRITER | DP_OCREAT | DP_OTRUNC, 0);
  ASSERT_NE(depot, nullptr);
  {
    DepotMap map(depot);
    EXPECT_EQ(map.find("k1").found, DepotFind::kAbsent);
    // Far more than the room the first map leaves past the end of the file.
    std::string big(200000, 'v');
    for (int i = 0; i < 20; i++) {
      std::string key = "k" + std::to_string(i);
      ASSERT_TRUE(
          dpput(depot, key.data(), -1, big.data(), big.size(), DP_DOVER));
      DepotRecord r = map.find(key);
      ASSERT_EQ(r.found, DepotFind::kRecord) << key;
      ASSERT_EQ(r.value_size, static_cast<int>(big.size()));
      EXPECT_EQ(std::string(map.value(r), r.value_size), big);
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
    DepotMap map(depot);  // a reader's map answers as well
    EXPECT_EQ(map.find("k5").found, DepotFind::kRecord);
    EXPECT_EQ(map.find("k3").found, DepotFind::kAbsent);
  }
  EXPECT_TRUE(dpclose(depot));
}

}  // namespace
