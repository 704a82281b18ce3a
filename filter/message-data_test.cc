/*
 * Checks how message records own, cache and replace their data, and how the file helper behaves
 * when reading fails. Most tests build a record in an XMessageDataPtr, which frees it at the end
 * of the scope, then change the caller's buffers, the file or the record and look at what the
 * getters return. Pointer comparisons tell a shared buffer from a copy, where equal text would
 * prove nothing. Tests that need a real file make it under a name from temp_path() and unlink it
 * at the end; the log and debug tests compare the whole captured output, so an extra line fails
 * them too.
 */
#include "filter/message-data.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "filter/filter.h"
#include "util/testutil.h"

namespace {

// The process id keeps test processes that run at the same time apart, and name keeps the tests
// within one process apart.
std::string temp_path(const char *name) {
  return testing::TempDir() + "/message-data-test-" + std::to_string(getpid()) +
         "-" + name;
}

TEST(MessageDataTest, NewCopiesContentAndMimeType) {
  std::string content = "hello", type = "text/plain";
  XMessageDataPtr m(xfilter_message_data_new(content.c_str(), type.c_str()));
  // Overwriting the caller's strings would show through the getters if the record had kept
  // pointers to them.
  content[0] = 'J';
  type[0] = 'T';
  EXPECT_STREQ(xfilter_message_data_get_content(m.get()), "hello");
  EXPECT_STREQ(xfilter_message_data_get_mime_type(m.get()), "text/plain");
  EXPECT_EQ(xfilter_message_data_get_file(m.get()), nullptr);
  // With no text, reader, bytes or file, get_content() runs through all its sources and ends with
  // NULL.
  XMessageDataPtr empty(xfilter_message_data_new(nullptr, "text/plain"));
  EXPECT_EQ(xfilter_message_data_get_content(empty.get()), nullptr);
}

TEST(MessageDataTest, SetContentTakesTheBufferItself) {
  XMessageDataPtr m(xfilter_message_data_new("old", "text/plain"));
  // Allocated with g_strdup() because the record takes it over and releases it with g_free(); the
  // test must not free it.
  char *buf = g_strdup("new");
  xfilter_message_data_set_content(m.get(), buf);
  EXPECT_EQ(xfilter_message_data_get_content(m.get()), buf);
  // This also frees buf. The field is read directly below, since the getter would go on to look
  // for another source.
  xfilter_message_data_set_content(m.get(), nullptr);
  EXPECT_EQ(m->content, nullptr);
}

TEST(MessageDataTest, AttributesReplaceAppendAndIgnoreBadIndexes) {
  XMessageDataPtr m(xfilter_message_data_new(nullptr, "text/plain"));
  std::string value = "a";
  xfilter_message_data_set_attribute(m.get(), XMD_FROM, value.c_str(), 0);
  value[0] = 'z';  // the record keeps its own copy
  EXPECT_STREQ(xfilter_message_data_get_attribute(m.get(), XMD_FROM), "a");

  xfilter_message_data_set_attribute(m.get(), XMD_FROM, "b", 1);
  EXPECT_STREQ(xfilter_message_data_get_attribute(m.get(), XMD_FROM), "a\nb");
  // Appending to an attribute that was never set gives just the value, not "\nonly".
  xfilter_message_data_set_attribute(m.get(), XMD_SUBJECT, "only", 1);
  EXPECT_STREQ(xfilter_message_data_get_attribute(m.get(), XMD_SUBJECT),
               "only");
  xfilter_message_data_set_attribute(m.get(), XMD_FROM, "c", 0);
  EXPECT_STREQ(xfilter_message_data_get_attribute(m.get(), XMD_FROM), "c");

  // A NULL value leaves the attribute as it was; it is not a way to clear it.
  xfilter_message_data_set_attribute(m.get(), XMD_FROM, nullptr, 0);
  EXPECT_STREQ(xfilter_message_data_get_attribute(m.get(), XMD_FROM), "c");
  // -1 and 4 are the nearest indexes on either side of the valid range 0 to 3.
  for (int bad : {-1, 4, 100}) {
    xfilter_message_data_set_attribute(m.get(), bad, "x", 0);
    EXPECT_EQ(xfilter_message_data_get_attribute(m.get(), bad), nullptr);
  }
  EXPECT_EQ(xfilter_message_data_get_attribute(m.get(), XMD_TO), nullptr);
  EXPECT_EQ(xfilter_message_data_get_attribute(m.get(), XMD_CC), nullptr);
}

TEST(MessageDataTest, CopyAttributesReplacesAllFourAndClearsMissingOnes) {
  XMessageDataPtr src(xfilter_message_data_new("src", "text/html"));
  xfilter_message_data_set_attribute(src.get(), XMD_FROM, "f", 0);
  xfilter_message_data_set_attribute(src.get(), XMD_TO, "t", 0);
  xfilter_message_data_set_attribute(src.get(), XMD_SUBJECT, "s", 0);
  XMessageDataPtr dest(xfilter_message_data_new("dest", "text/plain"));
  // dest starts with a Cc that src lacks and a From that differs, so one slot has to be cleared
  // and another overwritten.
  xfilter_message_data_set_attribute(dest.get(), XMD_CC, "old cc", 0);
  xfilter_message_data_set_attribute(dest.get(), XMD_FROM, "old from", 0);

  xfilter_message_data_copy_attributes(dest.get(), src.get());
  EXPECT_STREQ(xfilter_message_data_get_attribute(dest.get(), XMD_FROM), "f");
  EXPECT_STREQ(xfilter_message_data_get_attribute(dest.get(), XMD_TO), "t");
  EXPECT_EQ(xfilter_message_data_get_attribute(dest.get(), XMD_CC), nullptr);
  EXPECT_STREQ(xfilter_message_data_get_attribute(dest.get(), XMD_SUBJECT),
               "s");
  // Equal text in separate buffers: a shared pointer would be freed twice when both records go.
  EXPECT_NE(dest->attributes[XMD_FROM], src->attributes[XMD_FROM]);
  // Content and mime type differ between the two records, so a copy that touched more than the
  // attributes would show here.
  EXPECT_STREQ(xfilter_message_data_get_content(dest.get()), "dest");
  EXPECT_STREQ(xfilter_message_data_get_mime_type(dest.get()), "text/plain");
}

TEST(MessageDataTest, ContentOfAMissingFileIsRetriedUntilItAppears) {
  std::string path = temp_path("late");
  // Removes anything left under this name, so that the file is sure to be missing at first.
  unlink(path.c_str());
  XMessageDataPtr m(
      xfilter_message_data_read_file(path.c_str(), "message/rfc822"));
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(xfilter_message_data_get_file(m.get()), path.c_str());
  EXPECT_EQ(xfilter_message_data_get_content(m.get()), nullptr);
  // The second call shows that a failed read leaves the record able to try again, as it does once
  // the file exists.
  EXPECT_EQ(xfilter_message_data_get_content(m.get()), nullptr);

  ASSERT_TRUE(
      g_file_set_contents(path.c_str(), "Subject: hi\n\nbody\n", -1, nullptr));
  EXPECT_STREQ(xfilter_message_data_get_content(m.get()),
               "Subject: hi\n\nbody\n");

  // Loaded once: the cached text stays although the file changes.
  ASSERT_TRUE(g_file_set_contents(path.c_str(), "changed", -1, nullptr));
  EXPECT_STREQ(xfilter_message_data_get_content(m.get()),
               "Subject: hi\n\nbody\n");

  // A new file name drops the cached text.
  xfilter_message_data_set_file(m.get(), path.c_str());
  EXPECT_STREQ(xfilter_message_data_get_content(m.get()), "changed");
  unlink(path.c_str());
}

TEST(MessageDataTest, LoadingWritesOneDebugLineNamingTheFile) {
  std::string path = temp_path("debug");
  ASSERT_TRUE(g_file_set_contents(path.c_str(), "x", -1, nullptr));
  XMessageDataPtr m(xfilter_message_data_read_file(path.c_str(), "text/plain"));
  xfilter_set_debug_mode(1);
  StreamCapture err(stderr);
  xfilter_message_data_get_content(m.get());
  // The text is cached by the first call, so this one reads no file and must add no second debug
  // line.
  xfilter_message_data_get_content(m.get());
  XMessageDataPtr no_file(xfilter_message_data_new(nullptr, "text/plain"));
  // A record without a file returns before the debug message is reached.
  xfilter_message_data_get_content(no_file.get());
  // Debug mode is switched off before the comparison, so a failed check does not leave it on for
  // later tests.
  xfilter_set_debug_mode(0);
  EXPECT_EQ(
      err.text(),
      "xfilter_message_data_get_content: getting file content: " + path + "\n");
  unlink(path.c_str());
}

TEST(FileContentsTest, ReadsWholeFilesAndGivesNullOnFailure) {
  std::string path = temp_path("contents");
  // An empty file is a successful read and gives an allocated "", which sets it apart from the
  // NULL of a failure.
  ASSERT_TRUE(g_file_set_contents(path.c_str(), "", 0, nullptr));
  char *empty = xfilter_utils_get_file_contents(path.c_str());
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  g_free(empty);

  LogCapture log;
  // A directory exists but cannot be read as a file, so this covers a failure other than a missing
  // path.
  EXPECT_EQ(xfilter_utils_get_file_contents(testing::TempDir().c_str()),
            nullptr);
  unlink(path.c_str());
  EXPECT_EQ(xfilter_utils_get_file_contents(path.c_str()), nullptr);
  EXPECT_TRUE(log.entries().empty()) << "read failures are silent";
}

TEST(MessageDataTest, NewFromBytesCopiesEveryByte) {
  // The length is given because the text holds a NUL: 10 bytes before it, the NUL itself and 8
  // after it make 19. Built from the literal alone, the string would stop at "Subject: a".
  std::string bytes("Subject: a\0b\n\nbody\n", 19);
  std::string type = "message/rfc822";
  XMessageDataPtr m(xfilter_message_data_new_from_bytes(
      bytes.data(), bytes.size(), type.c_str()));
  ASSERT_NE(m, nullptr);
  const std::string given = bytes;
  bytes.assign(bytes.size(), 'J');  // the record keeps its own copy
  type[0] = 'T';
  GBytes *held = xfilter_message_data_get_bytes(m.get());
  ASSERT_NE(held, nullptr);
  gsize size;
  const char *data = static_cast<const char *>(g_bytes_get_data(held, &size));
  EXPECT_EQ(std::string(data, size), given);
  EXPECT_STREQ(xfilter_message_data_get_mime_type(m.get()), "message/rfc822");
  EXPECT_EQ(xfilter_message_data_get_file(m.get()), nullptr);
  // As text, the bytes read like a file's: up to the first NUL byte.
  const char *content = xfilter_message_data_get_content(m.get());
  ASSERT_NE(content, nullptr);
  // Compares 20 bytes, the 19 given and the terminator added after them. A string comparison would
  // stop at the NUL in the middle and miss the rest.
  EXPECT_EQ(memcmp(content, given.data(), given.size() + 1), 0);
  // The same pointer again means that the second call returned the cached text and made no new
  // copy.
  EXPECT_EQ(xfilter_message_data_get_content(m.get()), content);

  // An empty message is bytes too; a record from elsewhere has none.
  XMessageDataPtr empty(xfilter_message_data_new_from_bytes("", 0, "text/x"));
  ASSERT_NE(empty, nullptr);
  ASSERT_NE(xfilter_message_data_get_bytes(empty.get()), nullptr);
  EXPECT_EQ(g_bytes_get_size(xfilter_message_data_get_bytes(empty.get())), 0u);
  EXPECT_STREQ(xfilter_message_data_get_content(empty.get()), "");
  XMessageDataPtr text(xfilter_message_data_new("x", "text/plain"));
  EXPECT_EQ(xfilter_message_data_get_bytes(text.get()), nullptr);
  XMessageDataPtr file(xfilter_message_data_read_file("f", "text/plain"));
  EXPECT_EQ(xfilter_message_data_get_bytes(file.get()), nullptr);
}

TEST(MessageDataTest, BytesLiveAsLongAsTheRecordOrAReferenceAndGoWithAFile) {
  GBytes *kept;
  {
    XMessageDataPtr m(
        xfilter_message_data_new_from_bytes("abc", 3, "message/rfc822"));
    // The extra reference is what keeps the bytes alive once the record is freed at the end of
    // this block.
    kept = g_bytes_ref(xfilter_message_data_get_bytes(m.get()));
  }
  gsize size;
  EXPECT_EQ(
      std::string(static_cast<const char *>(g_bytes_get_data(kept, &size)), 3),
      "abc");
  g_bytes_unref(kept);

  // A file given later replaces the bytes and the text made from them.
  std::string path = temp_path("after-bytes");
  ASSERT_TRUE(g_file_set_contents(path.c_str(), "from the file", -1, nullptr));
  XMessageDataPtr m(xfilter_message_data_new_from_bytes("bytes", 5, "text/x"));
  // Loads the text first, so that set_file() below has both a cached copy and the bytes to drop;
  // either one left behind would be returned ahead of the file.
  EXPECT_STREQ(xfilter_message_data_get_content(m.get()), "bytes");
  xfilter_message_data_set_file(m.get(), path.c_str());
  EXPECT_EQ(xfilter_message_data_get_bytes(m.get()), nullptr);
  EXPECT_STREQ(xfilter_message_data_get_file(m.get()), path.c_str());
  EXPECT_STREQ(xfilter_message_data_get_content(m.get()), "from the file");
  unlink(path.c_str());
}

TEST(MessageDataTest, PreconditionFailuresGiveNullAndNameTheCondition) {
  LogCapture log;
  EXPECT_EQ(xfilter_message_data_new("x", nullptr), nullptr);
  // Both arguments are NULL, but the first failed check returns, so only the file condition is
  // logged. The call with NULL bytes and NULL mime type below works the same way.
  EXPECT_EQ(xfilter_message_data_read_file(nullptr, nullptr), nullptr);
  EXPECT_EQ(xfilter_message_data_read_file("f", nullptr), nullptr);
  EXPECT_EQ(xfilter_message_data_new_from_bytes(nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(xfilter_message_data_new_from_bytes(nullptr, 1, "text/plain"),
            nullptr);
  EXPECT_EQ(xfilter_message_data_new_from_bytes("x", 1, nullptr), nullptr);
  EXPECT_EQ(xfilter_message_data_get_mime_type(nullptr), nullptr);
  EXPECT_EQ(xfilter_message_data_get_file(nullptr), nullptr);
  EXPECT_EQ(xfilter_message_data_get_bytes(nullptr), nullptr);
  EXPECT_EQ(xfilter_message_data_get_attribute(nullptr, 0), nullptr);
  EXPECT_EQ(xfilter_message_data_get_content(nullptr), nullptr);
  EXPECT_EQ(xfilter_utils_get_file_contents(nullptr), nullptr);
  // Freeing NULL logs nothing, so the twelve calls above it account for the twelve messages
  // expected, in the same order.
  xfilter_message_data_free(nullptr);
  EXPECT_EQ(
      log.messages(),
      (std::vector<std::string>{
          "xfilter_message_data_new: assertion 'mime_type != NULL' failed",
          "xfilter_message_data_read_file: assertion 'file != NULL' failed",
          "xfilter_message_data_read_file: assertion 'mime_type != NULL' "
          "failed",
          "xfilter_message_data_new_from_bytes: assertion 'bytes != NULL' "
          "failed",
          "xfilter_message_data_new_from_bytes: assertion 'bytes != NULL' "
          "failed",
          "xfilter_message_data_new_from_bytes: assertion 'mime_type != "
          "NULL' failed",
          "xfilter_message_data_get_mime_type: assertion 'msgdata != NULL' "
          "failed",
          "xfilter_message_data_get_file: assertion 'msgdata != NULL' failed",
          "xfilter_message_data_get_bytes: assertion 'msgdata != NULL' failed",
          "xfilter_message_data_get_attribute: assertion 'msgdata != NULL' "
          "failed",
          "xfilter_message_data_get_content: assertion 'msgdata != NULL' "
          "failed",
          "xfilter_utils_get_file_contents: assertion 'file != NULL' failed",
      }));
}

}  // namespace
