/*
 * Exercises message_source_open() and the sources it returns against real files, folders, pipes
 * and a redirected standard input. Typically a test lays out files in a ScratchDir, lets
 * walk_path() open and drain them, and compares the resulting Seen records, order included. Tests
 * that change a folder midway call next() themselves first and leave the rest to walk(). All of
 * them rest on one contract: next() gives 1 with a message, 0 at the end and a negative value for
 * a failure, after which it may be called again.
 */
#include "mailbox/message-source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "mailbox/mailbox-testutil.h"

namespace {

// Macros rather than constants, so that they join with the string literals around them. The
// newline belongs to the line: from_line is expected to keep it.
#define F1 "From alice@example.org Thu Mar  7 09:15:02 2024\n"
#define F2 "From bob@example.net Fri Mar  8 10:00:00 2024\n"

// Holds its own strings, because walk() reuses a single SourceMessage for the whole run.
struct Seen {
  std::string label;
  std::string from_line;
  std::string bytes;
  bool operator==(const Seen &) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Seen.
// PrintToString() escapes line ends, which makes a stray "\r" or a missing "\n" visible in a
// failure.
void PrintTo(const Seen &s, std::ostream *os) {
  *os << "{" << s.label << ", " << testing::PrintToString(s.from_line) << ", "
      << testing::PrintToString(s.bytes) << "}";
}

// Drains source from wherever it stands, so it can follow direct calls of next(). A failed message
// becomes "label | error" in errors, or is dropped when errors is null. Only a result of 0 ends
// the loop: a source that reported the same failure again and again would hang the test.
std::vector<Seen> walk(MessageSource *source,
                       std::vector<std::string> *errors = nullptr) {
  std::vector<Seen> out;
  SourceMessage msg;
  std::string error;
  for (;;) {
    int r = source->next(&msg, &error);
    if (r == 0) break;
    if (r < 0) {
      if (errors != nullptr) errors->push_back(msg.label + " | " + error);
      continue;
    }
    out.push_back({msg.label, msg.from_line, msg.bytes});
  }
  return out;
}

// A source that does not open is recorded as a failure here and yields an empty list, so a test
// that expects no messages cannot pass by accident.
std::vector<Seen> walk_path(const std::string &path,
                            SourceFormat format = SourceFormat::kAuto) {
  std::string error;
  auto source = message_source_open(path, format, &error);
  EXPECT_NE(source, nullptr) << error;
  return source ? walk(source.get()) : std::vector<Seen>{};
}

// Points standard input at `fd` while it lives.
class StdinFrom {
 public:
  // Takes over fd: once it is duplicated onto descriptor 0, the original number can be closed
  // without closing the input.
  explicit StdinFrom(int fd) : saved_(dup(STDIN_FILENO)) {
    dup2(fd, STDIN_FILENO);
    close(fd);
  }
  ~StdinFrom() {
    // Restoring must come before closing, as saved_ is what keeps the former standard input open.
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

// Names must match whole and in exact case: "Mbox" is refused, and so is "mboxrd", although it
// begins with a known name.
TEST(MessageSourceTest, FormatNames) {
  static const struct {
    const char *name;
    bool known;
    SourceFormat format;
  } cases[] = {
      {"file", true, SourceFormat::kFile},
      {"mbox", true, SourceFormat::kMbox},
      {"maildir", true, SourceFormat::kMaildir},
      {"mh", true, SourceFormat::kMh},
      {"dir", true, SourceFormat::kDir},
      {"auto", true, SourceFormat::kAuto},
      {"Mbox", false, SourceFormat::kAuto},
      {"", false, SourceFormat::kAuto},
      {"mboxrd", false, SourceFormat::kAuto},
  };
  for (const auto &c : cases) {
    SourceFormat f = SourceFormat::kAuto;
    EXPECT_EQ(source_format_from_name(c.name, &f), c.known) << c.name;
    if (c.known) {
      EXPECT_EQ(f, c.format) << c.name;
    }
  }
  SourceFormat f;
  // A null name has to be refused rather than read. f may stay unset, since nothing looks at it
  // after a refusal.
  EXPECT_FALSE(source_format_from_name(nullptr, &f));
}

// The files are written out of order, so the expected order comes from sorting by name within new/
// and then within cur/. In the part after ":2," the flag T means trashed and S means seen, which
// is why M9 is missing from the result while M0 is present.
TEST(MessageSourceTest, MaildirYieldsNewThenCurWithoutTmpDotFilesOrTrash) {
  ScratchDir d;
  d.write("new/1709800002.M2.host", "Subject: two\n\n2\n");
  d.write("new/1709800001.M1.host", "Subject: one\n\n1\n");
  d.write("cur/1709700000.M0.host:2,S", "Subject: old\n\n0\n");
  d.write("cur/1709700009.M9.host:2,ST", "Subject: trashed\n\n9\n");
  d.write("cur/.1709700008.M8.host:2,S", "Subject: hidden\n\n8\n");
  d.write("tmp/1709800003.M3.host", "Subject: being delivered\n\n3\n");
  d.write("dovecot-uidlist", "3 V1 N4\n");
  EXPECT_EQ(walk_path(d.path()),
            (std::vector<Seen>{
                {d / "new/1709800001.M1.host", "", "Subject: one\n\n1\n"},
                {d / "new/1709800002.M2.host", "", "Subject: two\n\n2\n"},
                {d / "cur/1709700000.M0.host:2,S", "", "Subject: old\n\n0\n"},
            }));
}

// Checks that the walk copes with a mail reader working on the same folder. 3.c is expected under
// the name it gets in cur/ after the first next(), so a listing of cur/ made at opening would not
// do. Messages that were removed or trashed disappear without an error.
TEST(MessageSourceTest, MaildirChangingDuringTheWalk) {
  ScratchDir d;
  d.write("new/1.a", "a");
  d.write("new/2.b", "b");
  d.write("new/3.c", "c");
  d.write("cur/4.d:2,S", "d");
  d.write("cur/5.e:2,S", "e");
  d.write("cur/6.f:2,S", "f");
  std::string error;
  auto source = message_source_open(d.path(), SourceFormat::kAuto, &error);
  ASSERT_NE(source, nullptr) << error;
  SourceMessage msg;
  ASSERT_EQ(source->next(&msg, &error), 1);
  EXPECT_EQ(msg.label, d / "new/1.a");
  // A reader removes one message, moves another to cur/ as seen, flags a
  // third trashed and replaces a fourth with something unreadable.
  ASSERT_EQ(unlink((d / "new/2.b").c_str()), 0);
  ASSERT_EQ(rename((d / "new/3.c").c_str(), (d / "cur/3.c:2,S").c_str()), 0);
  ASSERT_EQ(rename((d / "cur/4.d:2,S").c_str(), (d / "cur/4.d:2,ST").c_str()),
            0);
  // The name must be free first, as symlink() does not replace an existing file.
  ASSERT_EQ(unlink((d / "cur/5.e:2,S").c_str()), 0);
  // A relative target is resolved from the link's own directory, so the link points to itself and
  // opening it fails with ELOOP. Unlike a vanished file, this one has to be reported.
  ASSERT_EQ(symlink("5.e:2,S", (d / "cur/5.e:2,S").c_str()), 0);  // a loop
  std::vector<std::string> errors;
  EXPECT_EQ(walk(source.get(), &errors), (std::vector<Seen>{
                                             {d / "cur/3.c:2,S", "", "c"},
                                             {d / "cur/6.f:2,S", "", "f"},
                                         }));
  // The path appears twice because walk() puts the label before an error that already starts with
  // the path.
  EXPECT_EQ(
      errors,
      (std::vector<std::string>{d / "cur/5.e:2,S" + " | " + d / "cur/5.e:2,S" +
                                ": Too many levels of symbolic links"}));
}

// Here new is a plain file, so it cannot be listed. That must cost one error and no messages: the
// walk still goes on to cur/.
TEST(MessageSourceTest, MaildirWithAnUnreadablePartGoesOnWithTheRest) {
  ScratchDir d;
  d.write("new", "not a directory");
  d.write("cur/1.a:2,S", "a");
  std::vector<std::string> errors;
  std::string error;
  auto source = message_source_open(d.path(), SourceFormat::kMaildir, &error);
  ASSERT_NE(source, nullptr) << error;
  EXPECT_EQ(walk(source.get(), &errors),
            (std::vector<Seen>{{d / "cur/1.a:2,S", "", "a"}}));
  EXPECT_EQ(errors, (std::vector<std::string>{d / "new" + " | " + d / "new" +
                                              ": Not a directory"}));
}

// Sorted as text, "10" would come before "2"; the numeric value must decide. Names that are not
// plain numbers, such as ",3", are no messages.
TEST(MessageSourceTest, MhFolderYieldsNumericOrder) {
  ScratchDir d;
  d.write("10", "ten");
  d.write("2", "two");
  d.write(",3", "deleted");
  d.write(".mh_sequences", "unseen: 2 10\n");
  EXPECT_EQ(walk_path(d.path()),
            (std::vector<Seen>{{d / "2", "", "two"}, {d / "10", "", "ten"}}));
}

TEST(MessageSourceTest, DirectoryYieldsFilesInNameOrderAndSkipsVanishedOnes) {
  ScratchDir d;
  d.write("b.eml", "Subject: b\n");
  d.write("a.eml", "Subject: a\n");
  d.write("c.eml", "Subject: c\n");
  d.write(".d.eml", "Subject: hidden\n");
  d.write("sub/e.eml", "Subject: in a subdirectory\n");
  std::string error;
  auto source = message_source_open(d.path(), SourceFormat::kAuto, &error);
  ASSERT_NE(source, nullptr) << error;
  SourceMessage msg;
  ASSERT_EQ(source->next(&msg, &error), 1);
  EXPECT_EQ(msg.bytes, "Subject: a\n");
  // b.eml goes after the walk has begun and before its turn. It must be passed over silently, and
  // skipped() stays 0 because that count is for files that do not look like mail.
  ASSERT_EQ(unlink((d / "b.eml").c_str()), 0);
  EXPECT_EQ(walk(source.get()),
            (std::vector<Seen>{{d / "c.eml", "", "Subject: c\n"}}));
  EXPECT_EQ(source->skipped(), 0);
}

// In a plain directory the start of each file decides whether it is mail. The three skipped files
// are the two .json ones and the empty one. 2.eml is not taken apart as an mbox: its "From " line
// stays in bytes and from_line is empty.
TEST(MessageSourceTest, DirectorySkipsFilesThatDoNotStartLikeMail) {
  ScratchDir d;
  d.write("1.eml", "Subject: one\n\nbody\n");
  d.write("1.json", "{\"label\": \"spam\"}\n");
  d.write("2.eml", F1 "Subject: two\n\nbody\n");
  d.write("2.json", "{}\n");
  d.write("empty", "");
  EXPECT_EQ(
      walk_path(d.path()),
      (std::vector<Seen>{{d / "1.eml", "", "Subject: one\n\nbody\n"},
                         {d / "2.eml", "", F1 "Subject: two\n\nbody\n"}}));
  std::string error;
  auto source = message_source_open(d.path(), SourceFormat::kDir, &error);
  ASSERT_NE(source, nullptr) << error;
  walk(source.get());
  EXPECT_EQ(source->skipped(), 3);
  // A Maildir or an MH folder holds mail only: nothing is looked at there.
  ScratchDir m;
  // The numeric names make this a valid MH folder, and "{}" must come through although a plain
  // directory would skip it.
  m.write("1", "{}\n");
  m.write("2", "Subject: two\n");
  EXPECT_EQ(walk_path(m.path(), SourceFormat::kMh),
            (std::vector<Seen>{{m / "1", "", "{}\n"},
                               {m / "2", "", "Subject: two\n"}}));
}

// Mail starts with a "From " line or with a field name directly followed by a colon. A colon alone
// is not enough: the name may not be empty, contain a blank or, as the JSON case without blanks
// shows, contain quotes and braces.
TEST(MessageSourceTest, WhatStartsLikeMail) {
  static const struct {
    const char *data;
    bool mail;
  } cases[] = {
      {"Subject: a\n", true},
      {"Return-Path: <a@b>\r\n", true},
      {"X-Odd:no blank\n", true},
      {"From alice@example.org Thu Mar  7 09:15:02 2024\n", true},
      {"From \n", true},
      {"", false},
      {"\nSubject: after an empty line\n", false},
      {"{\"label\": 1}\n", false},
      {"From: \n", true},
      {": no name\n", false},
      {"Two words: value\n", false},
      {"{\"key\":\"value\"}\n", false},
      {"X_Spam.Score: 5\n", true},
      {"no colon at all\n", false},
      {"Subject", false},
      {"\xef\xbb\xbfSubject: after a BOM\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(starts_like_mail(c.data), c.mail);
  }
}

TEST(MessageSourceTest, FilesAreMboxesOrSingleMessagesByTheirFirstLine) {
  ScratchDir d;
  // A first message of this kind is the mail software's own record, not mail. It is expected to be
  // dropped, and since one message then remains, its label carries no number.
  const std::string folder_data = F1
      "Subject: DON'T DELETE THIS MESSAGE -- FOLDER INTERNAL DATA\nX-IMAP: 1 "
      "2\n\nstate\n\n";
  d.write("mbox", F1 "Subject: a\n\na\n\n" F2 "Subject: b\n\nb\n\n");
  d.write("dovecot-mbox", folder_data + F2 "Subject: b\n\nb\n");
  d.write("message.eml",
          "From: alice@example.org\nSubject: a\n\n" F2 "\nbody\n");
  d.write("empty", "");
  d.write("from-line-only", F1);
  // The blank line before the next "From " line separates messages and is not part of them:
  // "a\n\n" in the file becomes "a\n" in bytes.
  EXPECT_EQ(walk_path(d / "mbox"), (std::vector<Seen>{
                                       {d / "mbox:1", F1, "Subject: a\n\na\n"},
                                       {d / "mbox:2", F2, "Subject: b\n\nb\n"},
                                   }));
  EXPECT_EQ(walk_path(d / "dovecot-mbox"),
            (std::vector<Seen>{{d / "dovecot-mbox", F2, "Subject: b\n\nb\n"}}));
  EXPECT_EQ(walk_path(d / "message.eml"),
            (std::vector<Seen>{{d / "message.eml", "",
                                "From: alice@example.org\nSubject: a\n\n" F2
                                "\nbody\n"}}));
  EXPECT_EQ(walk_path(d / "empty"), std::vector<Seen>{});
  // A lone "From " line still counts as one message, with nothing in it.
  EXPECT_EQ(walk_path(d / "from-line-only"),
            (std::vector<Seen>{{d / "from-line-only", F1, ""}}));
  // A chosen format overrides the look of the file.
  EXPECT_EQ(
      walk_path(d / "mbox", SourceFormat::kFile),
      (std::vector<Seen>{{d / "mbox", "",
                          F1 "Subject: a\n\na\n\n" F2 "Subject: b\n\nb\n\n"}}));
  // Splitting by force cuts at the "From " line in the body, because a blank line precedes it. The
  // first piece has no such line of its own, so its from_line is empty.
  EXPECT_EQ(walk_path(d / "message.eml", SourceFormat::kMbox),
            (std::vector<Seen>{{d / "message.eml:1", "",
                                "From: alice@example.org\nSubject: a\n"},
                               {d / "message.eml:2", F2, "\nbody\n"}}));
  // Read as a single file, an empty file is one empty message; detected automatically, as above,
  // it holds none.
  EXPECT_EQ(walk_path(d / "empty", SourceFormat::kFile),
            (std::vector<Seen>{{d / "empty", "", ""}}));
}

// A source that cannot be opened gives null at once, with the path and the system's reason in
// error, instead of failing at the first next().
TEST(MessageSourceTest, SourcesThatCannotBeOpened) {
  ScratchDir d;
  d.write("message.eml", "Subject: a\n\na\n");
  d.mkdir("folder");
  static const struct {
    const char *rel;
    SourceFormat format;
    const char *reason;
  } cases[] = {
      {"missing", SourceFormat::kAuto, ": No such file or directory"},
      {"missing", SourceFormat::kMaildir, ": No such file or directory"},
      {"message.eml", SourceFormat::kMaildir, ": Not a directory"},
      {"message.eml", SourceFormat::kMh, ": Not a directory"},
      {"message.eml", SourceFormat::kDir, ": Not a directory"},
      {"folder", SourceFormat::kFile, ": Is a directory"},
      {"folder", SourceFormat::kMbox, ": Is a directory"},
  };
  for (const auto &c : cases) {
    std::string error;
    EXPECT_EQ(message_source_open(d / c.rel, c.format, &error), nullptr)
        << c.rel;
    EXPECT_EQ(error, d / c.rel + c.reason);
  }
  std::string error;
  EXPECT_EQ(message_source_open("-", SourceFormat::kMaildir, &error), nullptr);
  EXPECT_EQ(error, "-: standard input is no folder");
}

TEST(MessageSourceTest, StandardInputIsToldApartAsAFileIs) {
  ScratchDir d;
  // The mails have CRLF line ends while the "From " lines end in a bare LF, so an empty line of
  // "\r\n" must also count as the separator.
  const std::string mbox =
      F1 "Subject: a\r\n\r\na\r\n\r\n" F2 "Subject: b\r\n\r\nb\r\n";
  d.write("in", mbox);
  d.write("one", F1 "Subject: a\n\na\n");
  d.write("message", "Subject: a\n\n" F2 "\n");
  d.write("empty", "");
  const std::vector<Seen> split = {{"-:1", F1, "Subject: a\r\n\r\na\r\n"},
                                   {"-:2", F2, "Subject: b\r\n\r\nb\r\n"}};
  static const struct {
    const char *file;
    SourceFormat format;
  } splitting[] = {{"in", SourceFormat::kAuto}, {"in", SourceFormat::kMbox}};
  for (const auto &c : splitting) {
    // The file is opened anew in each round, because a walk uses up the descriptor's read
    // position.
    StdinFrom in(open((d / c.file).c_str(), O_RDONLY));
    EXPECT_EQ(walk_path("-", c.format), split);
  }
  struct {
    const char *file;
    SourceFormat format;
    std::vector<Seen> seen;
  } cases[] = {
      {"in", SourceFormat::kFile, {{"-", "", mbox}}},
      {"one", SourceFormat::kAuto, {{"-", F1, "Subject: a\n\na\n"}}},
      {"message", SourceFormat::kAuto, {{"-", "", "Subject: a\n\n" F2 "\n"}}},
      // Nothing at all is one empty message, for the command to refuse.
      {"empty", SourceFormat::kAuto, {{"-", "", ""}}},
      {"empty", SourceFormat::kMbox, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    StdinFrom in(open((d / c.file).c_str(), O_RDONLY));
    EXPECT_EQ(walk_path("-", c.format), c.seen);
  }
  {
    // Reading a directory fails: the error reaches the caller.
    StdinFrom in(open(d.path().c_str(), O_RDONLY | O_DIRECTORY));
    std::string error;
    auto source = message_source_open("-", SourceFormat::kAuto, &error);
    ASSERT_NE(source, nullptr);
    SourceMessage msg;
    // Opening succeeds, as a directory can be opened for reading; the first read is what fails.
    // The failure must come once and be followed by 0, or a loop like walk() would never end.
    EXPECT_EQ(source->next(&msg, &error), -1);
    EXPECT_EQ(msg.label, "-");
    EXPECT_EQ(error, "-: Is a directory");
    EXPECT_EQ(source->next(&msg, &error), 0);
  }
}

// A pipe cannot be rewound, so the bytes looked at to detect the format must still turn up in the
// messages. The second round has a "From " line in its body only, which must not make it an mbox.
TEST(MessageSourceTest, PipesAreReadWholeAndDetectedByContent) {
  ScratchDir d;
  const std::string fifo = d / "fifo";
  const std::string mbox = F1 "Subject: a\n\na\n\n" F2 "Subject: b\n\nb\n";
  for (bool as_mbox : {true, false}) {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string content = as_mbox ? mbox : std::string("Subject: one\n\n" F1);
    // Opening a FIFO blocks until the other end is opened too, so the writer needs a thread of its
    // own.
    std::thread writer([&] {
      int fd = open(fifo.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, content.data(), content.size()),
                static_cast<ssize_t>(content.size()));
      close(fd);
    });
    std::vector<Seen> seen = walk_path(fifo);
    writer.join();
    if (as_mbox) {
      EXPECT_EQ(seen,
                (std::vector<Seen>{{fifo + ":1", F1, "Subject: a\n\na\n"},
                                   {fifo + ":2", F2, "Subject: b\n\nb\n"}}));
    } else {
      EXPECT_EQ(seen, (std::vector<Seen>{{fifo, "", content}}));
    }
    // Without this, mkfifo() would fail in the second round because the name exists.
    unlink(fifo.c_str());
  }
}

// A big mbox is split in place; the messages come back whole and in order.
TEST(MessageSourceTest, LargeMboxKeepsEveryByte) {
  ScratchDir d;
  std::string mbox, expected_bodies;
  std::string line(998, 'x');
  line += "\n";
  std::vector<Seen> expected;
  for (int i = 1; i <= 200; i++) {
    std::string msg = "Subject: " + std::to_string(i) + "\n\n";
    for (int j = 0; j < 50; j++) msg += line;
    // This line follows a blank one and starts with "From ", but has no sender and date, so it
    // must stay in the body.
    msg += "\nFrom the desk of number " + std::to_string(i) + "\n";
    // The added newline is the separator, which is why expected holds msg without it.
    mbox += F1 + msg + "\n";
    expected.push_back({d / "big:" + std::to_string(i), F1, msg});
  }
  d.write("big", mbox);
  EXPECT_EQ(walk_path(d / "big"), expected);
}

}  // namespace
