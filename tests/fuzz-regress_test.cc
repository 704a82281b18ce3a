// Replays every input kept under tests/data/fuzz/<target>/ through the fuzz
// entry points: the seeds each target starts from, and the inputs that once
// broke something, which must keep working.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "fuzz/targets.h"
#include "util/testutil.h"

namespace {

// Every file of tests/data/fuzz/<target>/ through entry; the number
// replayed, or -1 when the directory cannot be read.
int replay(const char *target, int (*entry)(const uint8_t *, size_t)) {
  fuzz_init();
  std::string dir = std::string(BRENVOK_TEST_DATA) + "/fuzz/" + target;
  GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
  if (d == nullptr) return -1;
  int count = 0;
  while (const char *name = g_dir_read_name(d)) {
    SCOPED_TRACE(name);
    std::string data = read_file(dir + "/" + name);
    EXPECT_EQ(
        entry(reinterpret_cast<const uint8_t *>(data.data()), data.size()), 0);
    count++;
  }
  g_dir_close(d);
  return count;
}

// A target with nothing to replay says so instead of passing on nothing.
#define REPLAY(target, entry)                                             \
  do {                                                                    \
    int replayed = replay(target, entry);                                 \
    if (replayed <= 0)                                                    \
      GTEST_SKIP() << "nothing to replay in tests/data/fuzz/" target "/"; \
  } while (0)

TEST(FuzzRegressionTest, Message) { REPLAY("message", fuzz_message); }
TEST(FuzzRegressionTest, Html) { REPLAY("html", fuzz_html); }
TEST(FuzzRegressionTest, Header) { REPLAY("header", fuzz_header); }
TEST(FuzzRegressionTest, Wordsep) { REPLAY("wordsep", fuzz_wordsep); }
TEST(FuzzRegressionTest, Mbox) { REPLAY("mbox", fuzz_mbox); }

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
