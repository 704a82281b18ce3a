/*
 * Checks the scan of MIME parts, the classification of types and encodings, and the mime.types
 * lookup, by comparing trees, offsets and sizes with values worked out from short texts. ScanTest
 * holds one scanned message per test, and walk() turns a tree into a list of levels and types, so
 * one comparison covers both order and nesting. Many expected numbers count bytes of the message
 * text, so an edited text needs them counted again. The mime.types table outlives a single test,
 * which is why MimeTypesTest forgets it before and after each one.
 */
#include "mail/procmime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mail/procheader.h"
#include "mail/testutil.h"
#include "util/lib-dirs.h"
#include "util/owned.h"

namespace {

struct Scanned {
  MsgInfo *msginfo = nullptr;
  MimeInfo *root = nullptr;
  ~Scanned() {
    procmime_part_free_tree(root);
    procmsg_msginfo_release(msginfo);
  }
};

// Scans text as a message file into *s.
void scan(const std::string &text, Scanned *s, MessageFile **keep) {
  *keep = new MessageFile(text);
  s->msginfo = procheader_parse_file((*keep)->path().c_str(), 0, 0, true);
  // A failed ASSERT returns from scan() only, and the caller carries on with what was set so far.
  // The caller owns *keep in either case.
  ASSERT_NE(s->msginfo, nullptr);
  s->msginfo->file_path = g_strdup((*keep)->path().c_str());
  s->root = procmime_scan_message(s->msginfo);
  ASSERT_NE(s->root, nullptr);
}

// "level:content_type" for every part in traversal order.
std::vector<std::string> walk(MimeInfo *root) {
  std::vector<std::string> out;
  // The string is built from content_type directly, so it must not be NULL; the header scan sees
  // to that by filling in "text/plain".
  for (MimeInfo *p = root; p != nullptr; p = procmime_part_next(p))
    out.push_back(std::to_string(p->level) + ":" + p->content_type);
  return out;
}

class ScanTest : public testing::Test {
 protected:
  // For one call per test: a second one would overwrite s_ and file_ without freeing what they
  // hold. A test with more messages uses its own Scanned for them.
  void load(const std::string &text) { scan(text, &s_, &file_); }
  void TearDown() override { delete file_; }
  Scanned s_;
  MessageFile *file_ = nullptr;
};

// A message file up to kKeptMessageSize bytes is read once: the scan and
// every later open read the copy, so a file changed in between does not
// change the message. A bigger one is read from the file each time and
// scans the same.
TEST(KeptMessageTest, SmallMessagesAreReadOnceAndBigOnesFromTheFile) {
  const std::string head =
      "Subject: parts\nContent-Type: multipart/mixed; boundary=b\n\n";
  const std::string parts =
      "--b\nContent-Type: text/plain\n\nfirst\n"
      "--b\nContent-Type: text/html\n\n<p>second</p>\n--b--\n";
  // As long as the limit by itself, so together with the headers the big text is certain to exceed
  // it.
  const std::string filler(kKeptMessageSize, 'x');
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big" : "small");
    // The filler goes into the preamble, which no part includes.
    std::string text = head + (big ? filler + "\n" : "") + parts;
    MessageFile file(text);
    MsgInfoPtr msginfo(procheader_parse_file(file.path().c_str(), 0, 0, true));
    ASSERT_NE(msginfo, nullptr);
    msginfo->file_path = g_strdup(file.path().c_str());
    EXPECT_EQ(msginfo->content != nullptr, !big);
    MimeInfoPtr root(procmime_scan_message(msginfo.get()));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(walk(root.get()),
              (std::vector<std::string>{"0:multipart/mixed", "1:text/plain",
                                        "1:text/html"}));
    MimeInfo *html = procmime_part_next(procmime_part_next(root.get()));
    // The html part starts 45 bytes before the end: 24 for its header line, 1 for the blank line,
    // 14 for "<p>second</p>\n" and 6 for "--b--\n". Counting from the end gives the same number
    // with and without the filler.
    EXPECT_EQ(html->fpos, static_cast<long>(text.size() - 45));

    // The file changes under the message: a kept message does not.
    std::string changed = text;
    // Six bytes are exchanged for six, so the length stays the same and only the contents can show
    // which copy was read.
    changed.replace(changed.size() - 20, 6, "SECOND");
    { std::ofstream(file.path(), std::ios::binary) << changed; }
    FILE *fp = procmsg_open_message(msginfo.get());
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(drain(fp), big ? changed : text);
  }
}

// A message given in memory scans as its file does, whatever its size, and
// is read from its bytes alone.
TEST(MemoryMessageTest, ScansAsTheFileWithTheSameBytesAtAnySize) {
  const std::string head =
      "Subject: parts\nContent-Type: multipart/mixed; boundary=b\n\n";
  const std::string parts =
      "--b\nContent-Type: text/plain\n\nfirst\n"
      "--b\nContent-Type: text/html\nContent-Transfer-Encoding: base64\n\n"
      "PHA+c2Vjb25kPC9wPgo=\n--b--\n";
  const std::string filler(kKeptMessageSize, 'x');
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big" : "small");
    std::string text = head + (big ? filler + "\n" : "") + parts;
    Scanned from_file;
    MessageFile *file = nullptr;
    scan(text, &from_file, &file);
    std::unique_ptr<MessageFile> keep(file);

    GBytes *bytes = g_bytes_new(text.data(), text.size());
    MsgInfoPtr msginfo(procheader_parse_bytes(bytes, 0, 0, true));
    // The test gives up its own reference at once, so everything below depends on what msginfo
    // holds.
    g_bytes_unref(bytes);
    ASSERT_NE(msginfo, nullptr);
    MimeInfoPtr root(procmime_scan_message(msginfo.get()));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(walk(root.get()), walk(from_file.root));
    // Walks both trees in step and stops at the end of the shorter; the walk() comparison above is
    // what catches a differing number of parts. The base64 part has 20 characters with one "=", so
    // its content_size is 20 / 4 * 3 - 1 = 14 both ways.
    for (MimeInfo *m = root.get(), *f = from_file.root;
         m != nullptr && f != nullptr;
         m = procmime_part_next(m), f = procmime_part_next(f)) {
      EXPECT_EQ(m->fpos, f->fpos);
      EXPECT_EQ(m->size, f->size);
      EXPECT_EQ(m->content_size, f->content_size);
      EXPECT_EQ(m->encoding_type, f->encoding_type);
    }
    // Removing the file changes nothing: the bytes are all there is.
    keep.reset();
    FILE *fp = procmsg_open_message(msginfo.get());
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(drain(fp), text);
  }
}

// An empty file is below the size limit and still parses, but content stays NULL.
TEST(KeptMessageTest, EmptyFilesAreNotKept) {
  MessageFile file("");
  MsgInfoPtr msginfo(procheader_parse_file(file.path().c_str(), 0, 0, true));
  ASSERT_NE(msginfo, nullptr);
  EXPECT_EQ(msginfo->content, nullptr);
}

TEST_F(ScanTest, MessageWithoutContentTypeIsOnePlainTextPart) {
  load("Subject: hi\n\nbody line\n");
  EXPECT_EQ(s_.root->mime_type, MIME_TEXT);
  EXPECT_STREQ(s_.root->content_type, "text/plain");
  EXPECT_EQ(s_.root->encoding_type, CTE_7BIT);
  EXPECT_EQ(s_.root->fpos, 0);
  // 12 bytes for the subject line, 1 for the blank line and 10 for the body.
  EXPECT_EQ(s_.root->size, 23);
  EXPECT_EQ(s_.root->content_size, 10);
  EXPECT_EQ(walk(s_.root), (std::vector<std::string>{"0:text/plain"}));
}

TEST_F(ScanTest, AlternativeWithPreambleAndEpilogue) {
  const std::string text =
      "Content-Type: multipart/alternative; boundary=\"b1\"\n"
      "\n"
      "preamble\n"
      "--b1\n"
      "Content-Type: text/plain; charset=iso-8859-1\n"
      "\n"
      "plain\n"
      "--b1\n"
      "Content-Type: text/html\n"
      "Content-Transfer-Encoding: quoted-printable\n"
      "\n"
      "<p>html</p>\n"
      "--b1--\n"
      "epilogue\n";
  load(text);
  EXPECT_EQ(walk(s_.root),
            (std::vector<std::string>{"0:multipart/alternative", "1:text/plain",
                                      "1:text/html"}));
  MimeInfo *plain = s_.root->children;
  MimeInfo *html = plain->next;
  EXPECT_STREQ(plain->charset, "iso-8859-1");
  EXPECT_EQ(plain->fpos,
            static_cast<gint32>(text.find("Content-Type: text/plain")));
  EXPECT_EQ(plain->content_size, 6);  // "plain\n"
  EXPECT_EQ(plain->size, 52);
  EXPECT_EQ(html->mime_type, MIME_TEXT_HTML);
  EXPECT_EQ(html->encoding_type, CTE_QUOTED_PRINTABLE);
  EXPECT_STREQ(html->encoding, "quoted-printable");
  EXPECT_EQ(html->content_size, 12);
  EXPECT_EQ(html->parent, s_.root);
  EXPECT_EQ(html->next, nullptr);
}

TEST_F(ScanTest, AttachedMessageIsVisitedBeforeTheNextSibling) {
  load(
      "Content-Type: multipart/mixed; boundary=outer\n\n"
      "--outer\n"
      "Content-Type: message/rfc822\n\n"
      "Subject: inner\n"
      "Content-Type: multipart/alternative; boundary=inner\n\n"
      "--inner\n\ninner plain\n"
      "--inner\nContent-Type: text/html\n\n<b>x</b>\n"
      "--inner--\n"
      "--outer\n"
      "Content-Type: text/plain\n\nafter\n"
      "--outer--\n");
  // The embedded message stops at "--outer" and the scan steps back over that line. If it did not,
  // the outer loop would read on to "--outer--" as the body of the message part, and the last
  // text/plain would be missing here.
  EXPECT_EQ(walk(s_.root),
            (std::vector<std::string>{"0:multipart/mixed", "1:message/rfc822",
                                      "2:multipart/alternative", "3:text/plain",
                                      "3:text/html", "1:text/plain"}));
  MimeInfo *message = s_.root->children;
  EXPECT_EQ(message->mime_type, MIME_MESSAGE_RFC822);
  EXPECT_EQ(message->sub->owner, message);
  // The parent of an embedded root is the multipart around the message, not the message part,
  // which only owner leads to.
  EXPECT_EQ(message->sub->parent, s_.root);
}

TEST_F(ScanTest, SinglePartAttachedMessageGetsItsSize) {
  const std::string inner = "Subject: inner\n\nhello\n";
  load(
      "Content-Type: multipart/mixed; boundary=o\n\n--o\n"
      "Content-Type: message/rfc822\n\n" +
      inner + "--o--\n");
  MimeInfo *message = s_.root->children;
  ASSERT_NE(message->sub, nullptr);
  EXPECT_EQ(message->sub->size, static_cast<gint32>(inner.size()));
  EXPECT_EQ(walk(s_.root),
            (std::vector<std::string>{"0:multipart/mixed", "1:message/rfc822",
                                      "2:text/plain"}));
}

TEST_F(ScanTest, MultipartWithoutBoundaryIsText) {
  // The "--x" line looks like a boundary, but none was declared, so everything after the header
  // block is body text.
  load("Content-Type: multipart/mixed\n\n--x\nContent-Type: text/html\n\n");
  EXPECT_EQ(s_.root->mime_type, MIME_TEXT);
  EXPECT_EQ(s_.root->children, nullptr);
}

TEST_F(ScanTest, Base64SizesAreEstimated) {
  load(
      "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
      "Content-Transfer-Encoding: base64\n\n"
      "SGVsbG8gd29ybGQhIEhlbGxvIHdvcmxkISBIZWxsbyB3b3JsZCEgSGVs\r\n"
      "bG8gd29ybGQ=\r\n"
      "--b--\n");
  // The line ends must stay out of the count: with both CRLFs it would be 72 / 4 * 3 - 1 = 53.
  MimeInfo *part = s_.root->children;
  ASSERT_NE(part, nullptr);
  // 56 + 12 characters without line ends, one "=": 68 / 4 * 3 - 1.
  EXPECT_EQ(part->content_size, 50);
  EXPECT_EQ(part->encoding_type, CTE_BASE64);
}

TEST_F(ScanTest, Base64RootCountsLineEnds) {
  load("Content-Transfer-Encoding: base64\n\nSGVsbG8=\r\nSGVsbG8=\r\n");
  // The root's size is worked out from the bytes left after the header block, not line by line:
  // two lines of 8 characters and a CRLF make 20, and the padding is not taken off.
  EXPECT_EQ(s_.root->content_size, 20 / 4 * 3);
}

TEST_F(ScanTest, SecondContentTypeWinsAndUnclosedPartsEndAtTheEnd) {
  // The charset comes from the second field along with the type. No boundary line follows the
  // part, so nothing is subtracted from the 13 bytes of "never closed\n".
  load(
      "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
      "Content-Type: image/png\nContent-Type: text/plain; charset=utf-8\n\n"
      "never closed\n");
  MimeInfo *part = s_.root->children;
  ASSERT_NE(part, nullptr);
  EXPECT_STREQ(part->content_type, "text/plain");
  EXPECT_STREQ(part->charset, "utf-8");
  EXPECT_EQ(part->content_size, 13);
}

TEST_F(ScanTest, DispositionNamesAndEncodedFileNames) {
  // The same name is given in two forms: name as an encoded word inside quotes, filename in the
  // percent-encoded form with a charset, on a folded line. The second Content-Disposition replaces
  // "attachment" but has no filename parameter.
  load(
      "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
      "Content-Type: application/pdf; "
      "name=\"=?UTF-8?Q?r=C3=A9sum=C3=A9.pdf?=\"\n"
      "Content-Disposition: attachment;\n "
      "filename*=UTF-8''r%C3%A9sum%C3%A9.pdf\n"
      "Content-Disposition: inline\n\n"
      "%PDF\n--b--\n");
  MimeInfo *part = s_.root->children;
  EXPECT_EQ(part->mime_type, MIME_APPLICATION);
  EXPECT_STREQ(part->name, "résumé.pdf");
  EXPECT_STREQ(part->content_disposition, "inline");
  EXPECT_STREQ(part->filename, "résumé.pdf") << "kept: the later one has none";
}

TEST_F(ScanTest, DeepNestingStopsAt64Levels) {
  // Boundaries match by prefix, so none may begin like another.
  std::string text = "Content-Type: multipart/mixed; boundary=b0x\n\n";
  // The x closes the number: with plain numbers, the line "--b10" would also match the boundary
  // "b1" and end the wrong multipart.
  for (int i = 1; i < 1000; i++) {
    text += "--b" + std::to_string(i - 1) + "x\n";
    text += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) +
            "x\n\n";
  }
  text += "--b999x\n\ndeep\n";
  load(text);
  int deepest = 0, parts = 0;
  for (MimeInfo *p = s_.root; p != nullptr; p = procmime_part_next(p)) {
    deepest = std::max(deepest, p->level);
    parts++;
  }
  // A container at level 63 is still scanned, so its part at level 64 is the deepest; that part is
  // a multipart too, but the rest of the text stays its body. With one part on each level from 0
  // to 64, this makes 65.
  EXPECT_EQ(deepest, kMaxMimeLevel);
  EXPECT_EQ(parts, kMaxMimeLevel + 1);
}

TEST_F(ScanTest, HostileFilesScanWithoutHarm) {
  std::string many = "Content-Type: multipart/mixed; boundary=m\n\n";
  for (int i = 0; i < 10000; i++) many += "--m\n\nx\n";
  load(many);
  int parts = 0;
  for (MimeInfo *p = s_.root; p != nullptr; p = procmime_part_next(p)) parts++;
  // The root and its 10000 parts, the last of which ends with the file.
  EXPECT_EQ(parts, 10001);

  // These pass when the scan returns a root at all: an empty file, a header without a line end,
  // one line of 10 MiB, a boundary line longer than the very long boundary, and a boundary that
  // never appears.
  for (const std::string &text :
       {std::string(), std::string("Subject: only headers"),
        std::string(10 * 1024 * 1024, 'x'),
        "Content-Type: multipart/mixed; boundary=" + std::string(8190, 'b') +
            "\n\n--" + std::string(9000, 'b') + "\n\n",
        std::string("Content-Type: multipart/mixed; boundary=never\n\nbody")}) {
    Scanned s;
    MessageFile *file = nullptr;
    scan(text, &s, &file);
    delete file;
  }
}

TEST(ClassifyTest, ContentTypesAndEncodings) {
  // Covers the letter case, a parameter after the type, a special prefix against its general one,
  // and the bare word "text", which counts only when it is the whole string.
  static const struct {
    const char *type;
    MimeType mime;
  } cases[] = {
      {"text/html", MIME_TEXT_HTML},
      {"TEXT/HTML; x", MIME_TEXT_HTML},
      {"text/plain", MIME_TEXT},
      {"message/rfc822", MIME_MESSAGE_RFC822},
      {"message/delivery-status", MIME_TEXT},
      {"application/octet-stream", MIME_APPLICATION_OCTET_STREAM},
      {"application/pdf", MIME_APPLICATION},
      {"multipart/mixed", MIME_MULTIPART},
      {"image/png", MIME_IMAGE},
      {"audio/ogg", MIME_AUDIO},
      {"video/mp4", MIME_VIDEO},
      {"Text", MIME_TEXT},
      {"texts", MIME_UNKNOWN},
      {"", MIME_UNKNOWN},
  };
  for (const auto &c : cases)
    EXPECT_EQ(procmime_classify_content_type(c.type), c.mime) << c.type;

  static const struct {
    const char *value;
    TransferEncoding type;
  } encodings[] = {
      {" Base64 ", CTE_BASE64},
      {"quoted-printable", CTE_QUOTED_PRINTABLE},
      {"7bit", CTE_7BIT},
      {"8BIT", CTE_8BIT},
      {"x-uuencode", CTE_X_UUENCODE},
      {"binary", CTE_UNKNOWN},
  };
  for (const auto &e : encodings) {
    // A new part for each value, so that no result can be left over from the one before.
    MimeInfo *part = procmime_part_new();
    procmime_set_transfer_encoding(part, e.value);
    EXPECT_EQ(part->encoding_type, e.type) << e.value;
    procmime_part_free_tree(part);
  }
}

// The mime.types table is read once; each test points the settings
// directory at its own, forgets the table, and puts both back afterwards.
class MimeTypesTest : public testing::Test {
 protected:
  // The old directory is copied before it is replaced. The table has to be forgotten as well, or
  // one read by an earlier test would answer the lookups.
  void SetUp() override {
    saved_ = get_settings_dir();
    set_settings_dir(settings_.path().c_str());
    procmime_reset_mime_types();
  }
  // settings_ still exists at this point; it goes away with the fixture, after the old directory
  // is back in place.
  void TearDown() override {
    set_settings_dir(saved_.c_str());
    procmime_reset_mime_types();
  }
  static MimeType scanned_type(const char *header) {
    MessageFile file(header);
    FilePtr fp(fopen(file.path().c_str(), "rb"));
    MimeInfo *part = procmime_scan_mime_header(fp.get());
    MimeType type = part->mime_type;
    procmime_part_free_tree(part);
    return type;
  }

  ScopedTempDir settings_;

 private:
  std::string saved_;
};

TEST_F(MimeTypesTest, OctetStreamIsReclassifiedByTheDataDirectoryTable) {
  // A comment, a line that is no type and a type without extensions surround the one useful line.
  // Its extensions are matched without regard to case: .TXT finds txt, as TEXT is a different
  // extension.
  std::string table =
      "# comment\ntext/plain\t\ttxt TEXT\nbogus line\n"
      "application/x-thing\n";
  ASSERT_TRUE(g_file_set_contents(settings_.file("mime.types").c_str(),
                                  table.c_str(), -1, nullptr));
  procmime_reset_mime_types();
  char *type = procmime_type_from_filename("dir/report.TXT");
  EXPECT_STREQ(type, "text/plain");
  g_free(type);
  EXPECT_EQ(procmime_type_from_filename("noext"), nullptr);
  EXPECT_EQ(scanned_type("Content-Type: application/octet-stream; "
                         "name=report.TXT\n\nhi\n"),
            MIME_TEXT);
}

TEST_F(MimeTypesTest, ExtensionsAreSplitAtSingleSpacesInSixteenPieces) {
  // Twenty extensions against a limit of sixteen pieces: zq1 to zq15 get one each, and the
  // sixteenth keeps the rest, "zq16 zq17 zq18 zq19 zq20", as one string. So .zq16 alone finds
  // nothing.
  std::string many = "application/x-many";
  for (int i = 1; i <= 20; i++) many += " zq" + std::to_string(i);
  // The tab does not split, so "zqa\tbb" is a single extension. Of the two lines for txt the later
  // one wins, and what follows the "#" is not taken as an extension.
  std::string table = "text/x-a  zqa\tbb ZQC  \n" + many +
                      "\n"
                      "text/plain txt\ntext/x-later txt\n"
                      "image/x-h zqh # zqi\n";
  ASSERT_TRUE(g_file_set_contents(settings_.file("mime.types").c_str(),
                                  table.c_str(), -1, nullptr));
  static const struct {
    const char *file;
    const char *type;
  } cases[] = {
      {"f.zqc", "text/x-a"},
      {"f.zqa\tbb", "text/x-a"},
      {"f.zqa", nullptr},
      {"f.zq15", "application/x-many"},
      {"f.zq16", nullptr},
      {"f.zq16 zq17 zq18 zq19 zq20", "application/x-many"},
      {"f.txt", "text/x-later"},
      {"f.zqh", "image/x-h"},
      {"f.zqi", nullptr},
  };
  for (const auto &c : cases) {
    char *type = procmime_type_from_filename(c.file);
    EXPECT_STREQ(type, c.type) << c.file;
    g_free(type);
  }
}

TEST_F(MimeTypesTest, WithoutTablesOctetStreamStays) {
  // The lookup has no entry for this extension and returns NULL, which leaves the declared type in
  // place.
  EXPECT_EQ(scanned_type("Content-Type: application/octet-stream; "
                         "name=report.zzqq\n\nhi\n"),
            MIME_APPLICATION_OCTET_STREAM);
}

TEST_F(MimeTypesTest, TheTableIsReadOnceUntilForgotten) {
  // Read before the file exists: the new file is not seen...
  char *before = procmime_type_from_filename("a.zzqq");
  EXPECT_EQ(before, nullptr);
  ASSERT_TRUE(g_file_set_contents(settings_.file("mime.types").c_str(),
                                  "application/x-zzqq zzqq\n", -1, nullptr));
  // The lookup above found no entry, and that outcome is kept as well: writing the file does not
  // make the next lookup read it.
  EXPECT_EQ(procmime_type_from_filename("a.zzqq"), nullptr);
  // ...until the table is forgotten.
  procmime_reset_mime_types();
  char *after = procmime_type_from_filename("a.zzqq");
  EXPECT_STREQ(after, "application/x-zzqq");
  g_free(after);
}

TEST(ProcmsgTest, MissingFileIsReported) {
  ScopedTempDir dir;
  // All fields but file_path are zero, so there is no kept content and the open has to go to the
  // file.
  MsgInfo *msginfo = g_new0(MsgInfo, 1);
  msginfo->file_path = g_strdup(dir.file("gone.eml").c_str());
  // Set up before the scan, as the message is written to stderr while the file is being opened.
  StreamCapture err(stderr);
  EXPECT_EQ(procmime_scan_message(msginfo), nullptr);
  EXPECT_EQ(err.text(), dir.file("gone.eml") +
                            ": procmsg_open_message: fopen: No such file or "
                            "directory\n");
  procmsg_msginfo_release(msginfo);
}

}  // namespace
