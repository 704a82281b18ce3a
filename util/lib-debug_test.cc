/*
 * Captures standard output to check that messages appear only while the flag is on, and that a
 * 9000-byte message loses its last 809 bytes.
 */
#include "util/lib-debug.h"

#include <gtest/gtest.h>

#include <string>

#include "util/testutil.h"

namespace {

TEST(LibDebugTest, PrintsOnlyWhenSwitchedOnAndCutsAt8191Bytes) {
  StreamCapture out(stdout);
  lib_debug_print("off %d\n", 1);
  EXPECT_EQ(out.text(), "");
  set_lib_debug_mode(true);
  lib_debug_print("on %s\n", "now");
  std::string long_text(9000, 'x');
  lib_debug_print("%s", long_text.c_str());
  set_lib_debug_mode(false);
  lib_debug_print("off again\n");
  EXPECT_EQ(out.text(), "on now\n" + std::string(8191, 'x'));
}

}  // namespace
