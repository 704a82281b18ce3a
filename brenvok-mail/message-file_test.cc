/*
 * Checks that a reused MessageFile shows only its latest content: 100000 bytes, then 13, then
 * none.
 */
#include "brenvok-mail/message-file.h"

#include <gtest/gtest.h>

#include <string>

#include "util/testutil.h"

namespace {

TEST(MessageFileTest, EachMessageReplacesTheLastWhole) {
  MessageFile file;
  std::string error;
  std::string first(100000, 'a');
  ASSERT_TRUE(file.set(first, &error)) << error;
  EXPECT_EQ(read_file(file.path()), first);
  // The explicit length keeps the NUL byte, at which a plain C string would end.
  std::string second("Subject: \0x\r\n", 13);
  ASSERT_TRUE(file.set(second, &error)) << error;
  EXPECT_EQ(read_file(file.path()), second);
  ASSERT_TRUE(file.set("", &error));
  EXPECT_EQ(read_file(file.path()), "");
}

}  // namespace
