// Replays every input kept under tests/data/fuzz/<target>/ through the fuzz
// entry points: inputs that once broke something must keep working.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "fuzz/targets.h"
#include "util/testutil.h"

namespace {

void replay(const char *target, int (*entry)(const uint8_t *, size_t)) {
  fuzz_init();
  std::string dir = std::string(BRENVOK_TEST_DATA) + "/fuzz/" + target;
  GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
  if (d == nullptr) return;  // nothing found for this target yet
  while (const char *name = g_dir_read_name(d)) {
    SCOPED_TRACE(name);
    std::string data = read_file(dir + "/" + name);
    EXPECT_EQ(entry(reinterpret_cast<const uint8_t *>(data.data()), data.size()),
              0);
  }
  g_dir_close(d);
}

TEST(FuzzRegressionTest, Message) { replay("message", fuzz_message); }
TEST(FuzzRegressionTest, Html) { replay("html", fuzz_html); }
TEST(FuzzRegressionTest, Header) { replay("header", fuzz_header); }
TEST(FuzzRegressionTest, Wordsep) { replay("wordsep", fuzz_wordsep); }
TEST(FuzzRegressionTest, Mbox) { replay("mbox", fuzz_mbox); }

// The fixtures of the end-to-end tests are fuzz seeds too: all must pass.
TEST(FuzzRegressionTest, SeedMessages) {
  fuzz_init();
  std::string dir = std::string(BRENVOK_TEST_DATA) + "/mail";
  GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
  ASSERT_NE(d, nullptr);
  int count = 0;
  while (const char *name = g_dir_read_name(d)) {
    std::string data = read_file(dir + "/" + name);
    auto *bytes = reinterpret_cast<const uint8_t *>(data.data());
    fuzz_message(bytes, data.size());
    fuzz_html(bytes, data.size());
    fuzz_header(bytes, data.size());
    fuzz_wordsep(bytes, data.size());
    fuzz_mbox(bytes, data.size());
    count++;
  }
  g_dir_close(d);
  EXPECT_GT(count, 5);
}

}  // namespace
