// What tests do to Depot files from outside, as a stray write or a damaged
// disk would.
#ifndef BRENVOK_KVS_DEPOT_TESTUTIL_H_
#define BRENVOK_KVS_DEPOT_TESTUTIL_H_

#include <depot.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "util/testutil.h"  // read_file

// Overwrites bytes in the middle of the records of a Depot file (after its
// 48-byte header and its bucket array): the file opens, but its records
// cannot be read to their end.
inline void overwrite_middle_of_records(const std::string &path) {
  DEPOT *db = dpopen(path.c_str(), DP_OREADER, 0);
  ASSERT_NE(db, nullptr);
  long start = 48 + 4L * dpbnum(db);
  long middle = (start + dpfsiz(db)) / 2;
  dpclose(db);
  std::string bytes = read_file(path);
  ASSERT_GT(bytes.size(), static_cast<size_t>(middle + 64));
  bytes.replace(middle, 64, std::string(64, '\xa5'));
  ASSERT_TRUE(g_file_set_contents(path.c_str(), bytes.data(),
                                  static_cast<gssize>(bytes.size()), nullptr));
}

#endif  // BRENVOK_KVS_DEPOT_TESTUTIL_H_
