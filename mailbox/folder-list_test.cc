/*
 * Checks the name rules on plain strings and the listings on small directory trees built afresh in
 * each test. The files hold a dummy "x" because only names, types and places matter. Expected
 * lists are compared whole, so order, omissions and extra entries are all covered.
 */
#include "mailbox/folder-list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mailbox/mailbox-testutil.h"

namespace {

TEST(FolderListTest, TrashedFlagIsReadFromTheInfoPartOnly) {
  static const struct {
    const char *name;
    bool trashed;
  } cases[] = {
      {"1709802902.M1P2.host:2,ST", true},
      {"1709802902.M1P2.host:2,DFPRST", true},
      {"1709802902.M1P2.host:2,T", true},
      {"1709802902.M1P2.host:2,S", false},
      {"1709802902.M1P2.host:2,", false},
      {"1709802902.M1P2.host", false},
      {"1709802902.M1P2.Thost:2,S", false},  // T in the unique part
      {"1709802902.M1P2.host,S=1234:2,RS", false},
      {"1709802902.M1P2.host,S=1234:2,RST", true},
      {"1709802902.M1P2.host:2,Sa", false},  // a keyword letter
  };
  // The name is printed on failure, since the line number is the same for every row.
  for (const auto &c : cases)
    EXPECT_EQ(maildir_is_trashed(c.name), c.trashed) << c.name;
  EXPECT_EQ(maildir_unique_part("1709802902.M1P2.host:2,ST"),
            "1709802902.M1P2.host");
  EXPECT_EQ(maildir_unique_part("1709802902.M1P2.host"),
            "1709802902.M1P2.host");
}

// Byte order puts digits before capitals and capitals before small letters, and "10" before "9"
// because '1' is less than '9'.
TEST(FolderListTest, PlainDirectoryListsRegularFilesInNameOrder) {
  ScratchDir d;
  for (const char *name : {"b.eml", "a.eml", "B.eml", ".hidden", "10", "9"})
    d.write(name, "x");
  d.mkdir("sub");
  d.write("sub/inner.eml", "x");
  // A relative target is resolved from the link's own directory, so link.eml reaches the a.eml
  // beside it. The dangling link must be left out without making the whole listing fail.
  ASSERT_EQ(symlink("a.eml", (d / "link.eml").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (d / "dangling.eml").c_str()), 0);
  std::vector<std::string> names;
  std::string error;
  ASSERT_TRUE(list_regular_files(d.path(), &names, &error));
  EXPECT_EQ(names, (std::vector<std::string>{"10", "9", "B.eml", "a.eml",
                                             "b.eml", "link.eml"}));

  EXPECT_FALSE(list_regular_files(d / "missing", &names, &error));
  EXPECT_EQ(error, d / "missing" + ": No such file or directory");
}

TEST(FolderListTest, MhMessagesComeInNumericOrder) {
  ScratchDir d;
  // Byte order would give 1, 10, 100, 2, 9. The names starting with "," or "#", the sequences file
  // and "notes" are not all digits, so they drop out.
  for (const char *name :
       {"10", "2", "1", "100", "9", ",3", "#4", ".mh_sequences", "notes"})
    d.write(name, "x");
  d.mkdir("11");  // a subfolder, not a message
  std::vector<std::string> paths;
  std::string error;
  ASSERT_TRUE(mh_messages(d.path(), &paths, &error));
  EXPECT_EQ(paths, (std::vector<std::string>{d / "1", d / "2", d / "9",
                                             d / "10", d / "100"}));
}

TEST(FolderListTest, MaildirListsNewThenCurAndLeavesOutTrashAndTmp) {
  ScratchDir d;
  d.write("new/2.b", "x");
  d.write("new/1.a", "x");
  // Of the three names in cur/ here, only 3.c is expected: 4.d carries the T flag and .5.e starts
  // with a dot.
  d.write("cur/3.c:2,S", "x");
  d.write("cur/4.d:2,ST", "x");
  d.write("cur/.5.e:2,S", "x");
  d.write("tmp/6.f", "x");
  d.write("new/7.g", "x");  // also in cur/: moved between the listings
  d.write("cur/7.g:2,S", "x");
  std::vector<FolderError> errors;
  // The copy of 7.g in new/ gives way to the one in cur/, so its path comes last, with its flags.
  EXPECT_EQ(maildir_messages(d.path(), &errors),
            (std::vector<std::string>{d / "new/1.a", d / "new/2.b",
                                      d / "cur/3.c:2,S", d / "cur/7.g:2,S"}));
  EXPECT_TRUE(errors.empty());
}

TEST(FolderListTest, FolderKindIsToldByItsLayout) {
  // A Maildir needs both cur/ and new/, but not tmp/. Without .mh_sequences, one ordinary name
  // such as "readme" among the numbers makes the folder plain, while ",4", ".mh_profile" and a
  // subdirectory have no say. An empty directory has no numeric name, so it is plain too.
  static const struct {
    const char *name;
    std::vector<const char *> files;
    std::vector<const char *> dirs;
    FolderKind kind;
  } cases[] = {
      {"maildir", {"cur/1:2,S"}, {"new", "tmp"}, FolderKind::kMaildir},
      {"maildir without tmp", {}, {"new", "cur"}, FolderKind::kMaildir},
      {"only cur", {"cur/1:2,S"}, {}, FolderKind::kPlain},
      {"mh with sequences", {".mh_sequences", "notes"}, {}, FolderKind::kMh},
      {"mh by names",
       {"1", "2", "10", ",4", ".mh_profile"},
       {"sub"},
       FolderKind::kMh},
      {"numbers and other files", {"1", "2", "readme"}, {}, FolderKind::kPlain},
      {"plain", {"a.eml", "b.eml"}, {}, FolderKind::kPlain},
      {"empty", {}, {}, FolderKind::kPlain},
  };
  for (const auto &c : cases) {
    // Each case gets its own directory, so files of an earlier case cannot affect the result.
    ScratchDir d;
    for (const char *f : c.files) d.write(f, "x");
    for (const char *dir : c.dirs) d.mkdir(dir);
    EXPECT_EQ(folder_kind(d.path()), c.kind) << c.name;
  }
}

// The root directory already ends in a slash, so it must not become "//b".
TEST(FolderListTest, PathsJoinWithOneSlash) {
  EXPECT_EQ(path_join("a", "b"), "a/b");
  EXPECT_EQ(path_join("a/", "b"), "a/b");
  EXPECT_EQ(path_join("/", "b"), "/b");
}

}  // namespace
