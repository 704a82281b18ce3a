/*
 * Exercises body decoding at two levels. The quoted-printable, base64 and uuencode line decoders
 * get literal lines directly, while decode_body() writes a whole message to a temporary file,
 * scans its headers and decodes from the place where the scan left the stream. The expected
 * strings fix the line end rules: text parts come out with CR LF, other types keep their own
 * bytes. Where bad input must also warn, a LogCapture is set up before the call and its messages
 * are compared.
 */
#include "mail/decode.h"

#include <gtest/gtest.h>

#include <string>

#include "mail/procheader.h"
#include "mail/testutil.h"

namespace {

// Initialised at namespace scope so that the environment is registered before RUN_ALL_TESTS().
// GoogleTest owns the object, so it must not be deleted here.
const testing::Environment *const kTempFiles =
    testing::AddGlobalTestEnvironment(new TempFilesEnvironment);

// Decodes the first part of a multipart (with_boundary) or a single-part
// message whose part headers are headers and whose body is body.
std::string decode_body(const std::string &headers, const std::string &body,
                        bool with_boundary = true) {
  // The body must end in a line end, or the closing "--b--" would not start a line of its own.
  std::string text =
      with_boundary ? "Content-Type: multipart/mixed; boundary=b\n\n--b\n" +
                          headers + "\n" + body + "--b--\n"
                    : headers + "\n" + body;
  MessageFile file(text);
  FILE *fp = fopen(file.path().c_str(), "rb");
  MimeInfo *parent = nullptr;
  if (with_boundary) {
    // Order matters: the parent's headers, then the boundary line, then the part's headers, all
    // from one stream position.
    parent = procmime_scan_mime_header(fp);
    char line[8192];
    fgets(line, sizeof(line), fp);  // the first boundary line
  }
  MimeInfo *part = procmime_scan_mime_header(fp);
  // The parent link gives the decoder the boundary to stop at; with a null parent the body runs to
  // the end of the file.
  part->parent = parent;
  FILE *out = procmime_decode_content(nullptr, fp, part);
  fclose(fp);
  // A failed decode shows up as "(null)", which keeps it apart from an empty body.
  std::string decoded = out != nullptr ? drain(out) : "(null)";
  // Unlinked first, because part and parent are freed separately.
  part->parent = nullptr;
  procmime_part_free_tree(part);
  procmime_part_free_tree(parent);
  return decoded;
}

const std::string kQpText =
    "Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n";
const std::string kQpBinary =
    "Content-Type: application/x-data\n"
    "Content-Transfer-Encoding: quoted-printable\n";
const std::string kB64Text =
    "Content-Type: text/plain\nContent-Transfer-Encoding: base64\n";
const std::string kB64Binary =
    "Content-Type: image/png\nContent-Transfer-Encoding: base64\n";
const std::string kUu =
    "Content-Type: application/zip\nContent-Transfer-Encoding: x-uuencode\n";

TEST(QuotedPrintableTest, Lines) {
  // An "=" that starts no hex pair stays and scanning goes on right behind it: in "==41" the first
  // "=" is kept and "=41" gives "A". An "=" before white space or the end cuts the line there,
  // line end included.
  static const struct {
    const char *in;
    std::string out;
  } cases[] = {
      {"caf=E9\n", "caf\xE9\n"},
      {"caf=e9\n", "caf\xE9\n"},
      {"soft=\r\n", "soft"},
      {"cut= here\n", "cut"},
      {"a=ZZb\n", "a=ZZb\n"},
      {"1+1=2\n", "1+1=2\n"},
      {"end=", "end"},
      {"=3D=3d\n", "==\n"},
      {"x=4", "x=4"},
      {"a=4g=41\n", "a=4gA\n"},
      {"==41\n", "=A\n"},
      {"a=\tb\n", "a"},
      {"=", ""},
      {"=00=FF\n", std::string("\0\xFF\n", 3)},
  };
  for (const auto &c : cases) {
    std::string line = c.in;
    // Decoding is in place and "=00" yields a real NUL, so the result has to be measured by the
    // returned length, not by strlen().
    int len = qp_decode_text_line(line.data());
    EXPECT_EQ(std::string(line.c_str(), len), c.out) << c.in;
  }
}

TEST(QuotedPrintableTest, Bodies) {
  EXPECT_EQ(decode_body(kQpText, "one=\r\ntwo\r\nthree=E9\n"),
            "onetwo\r\nthree\xE9\r\n");
  // The empty line before the boundary belongs to the boundary.
  EXPECT_EQ(decode_body(kQpText, "x\n\n\n"), "x\r\n\r\n");
  EXPECT_EQ(decode_body(kQpText, "x\n\n\n", false), "x\r\n\r\n\r\n");
  // Binary parts keep their own line ends.
  EXPECT_EQ(decode_body(kQpBinary, "a=00b\nc\n"), std::string("a\0b\nc\n", 6));
}

TEST(Base64Test, DecoderCarriesGroupsAcrossLines) {
  Base64Decoder *d = base64_decoder_new();
  unsigned char out[64];
  EXPECT_EQ(base64_decoder_decode(d, "SGVs\r\n", out), 3);
  // Two characters make no full group, so nothing is written yet; "8=" on the next call completes
  // "bG8=", which gives the two bytes "lo".
  EXPECT_EQ(base64_decoder_decode(d, "bG", out), 0);
  EXPECT_EQ(base64_decoder_decode(d, "8=\n", out), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 2), "lo");
  EXPECT_EQ(base64_decoder_decode(d, "SGVs", out), 3)
      << "a new line after padding";
  EXPECT_EQ(base64_decoder_decode(d, "SGVs bG8=", out), -1);
  base64_decoder_free(d);

  d = base64_decoder_new();
  EXPECT_EQ(base64_decoder_decode(d, "SGk=SGVs", out), 2) << "rest ignored";
  base64_decoder_free(d);
  d = base64_decoder_new();
  // Padding at the start of a group stops the decoder for good, unlike the padding at a group's
  // end above, after which a new line decoded normally.
  EXPECT_EQ(base64_decoder_decode(d, "==AASGVs", out), 0);
  EXPECT_EQ(base64_decoder_decode(d, "SGVs", out), 0) << "never decodes again";
  base64_decoder_free(d);
}

TEST(Base64Test, Bodies) {
  std::string one_line = "SGVsbG8gd29ybGQhIEhlbGxvIHdvcmxkIQ==\n";
  // The lines hold 12, 8 and 16 characters, so each break falls between groups of four.
  std::string split = "SGVsbG8gd29y\nbGQhIEhl\nbGxvIHdvcmxkIQ==\n";
  EXPECT_EQ(decode_body(kB64Binary, one_line), "Hello world! Hello world!");
  EXPECT_EQ(decode_body(kB64Binary, split), "Hello world! Hello world!");
  // Text gets CR LF line ends, and a final one.
  EXPECT_EQ(decode_body(kB64Text, "b25lCnR3bwp0aHJlZQ==\n"),
            "one\r\ntwo\r\nthree\r\n");
  LogCapture log;
  // The blank makes the second line bad: what came before it is kept, and neither that line nor
  // the valid third one adds anything.
  EXPECT_EQ(decode_body(kB64Binary, "SGVs\nbG8 gd29y\nbGQ=\n"), "Hel");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Bad BASE64 content\n"}));
  EXPECT_EQ(decode_body(kB64Binary, std::string(5000, '*') + "\n"), "");
}

TEST(UuencodeTest, LinesAndBodies) {
  unsigned char out[64];
  // "#" is 35, less 32 gives 3 bytes. "0V%T" stands for 16, 54, 5 and 52, whose 24 bits are 67, 97
  // and 116, "Cat".
  EXPECT_EQ(uudecode_line(out, "#0V%T\n"), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 3), "Cat");
  EXPECT_EQ(uudecode_line(out, "`\n"), 0);
  EXPECT_EQ(uudecode_line(out, " \n"), 0);
  EXPECT_EQ(uudecode_line(out, "#0V\n"), -1);  // too short
  // 0x7F less 32 is 95, more than the 45 bytes a line may hold. The literal is split because "abc"
  // would otherwise be read as more hex digits of the escape.
  EXPECT_EQ(uudecode_line(out,
                          "\x7F"
                          "abc\n"),
            -2);
  EXPECT_EQ(decode_body(kUu, "preamble\nbegin 644 cat.txt\n#0V%T\n`\nend\n"),
            "Cat");
  LogCapture log;
  // The last line announces three bytes but has two characters instead of four; the bytes of the
  // line before it survive.
  EXPECT_EQ(decode_body(kUu, "begin 644 x\n#0V%T\n#0V\n"), "Cat");
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Bad UUENCODE content(-1)\n"}));
  EXPECT_EQ(decode_body(kUu, "no begin line\n#0V%T\n"), "");
}

TEST(PlainCopyTest, TextGetsCrLfAndKeepsLongLinesWhole) {
  const std::string text = "Content-Type: text/plain\n";
  EXPECT_EQ(decode_body(text, "a\nb\r\n\n"), "a\r\nb\r\n");
  EXPECT_EQ(decode_body(text, "a\n\n", false), "a\r\n\r\n");
  // 8191 characters and the NUL fill an 8192-byte buffer exactly, so the line end arrives in the
  // next read.
  std::string long_line(8191, 'x');
  EXPECT_EQ(decode_body(text, long_line + "\r\n"), long_line + "\r\n");
  // Here the CR is the last character that fits and the LF comes alone in the next read; the pair
  // must still come out as one CR LF.
  std::string longer(8190, 'y');
  EXPECT_EQ(decode_body(text, longer + "\r\nz\n"), longer + "\r\nz\r\n");
  std::string huge(20000, 'h');
  EXPECT_EQ(decode_body(text, huge + "\n"), huge + "\r\n");
  EXPECT_EQ(decode_body("Content-Type: image/png\n", "a\r\nb\n"), "a\r\nb\n");
}

TEST(NormalizeTest, EveryLineEndsInOneCrLf) {
  MessageFile file("a\nb\r\n\r\nlast");
  FILE *in = fopen(file.path().c_str(), "rb");
  FILE *out = tmpfile();
  EXPECT_EQ(procmime_normalize_lbreak(in, out), 0);
  fclose(in);
  rewind(out);
  EXPECT_EQ(drain(out), "a\r\nb\r\n\r\nlast\r\n");
  LogCapture log;
  EXPECT_EQ(procmime_normalize_lbreak(nullptr, nullptr), -1);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "procmime_normalize_lbreak: assertion 'infp != NULL' failed"}));
}

}  // namespace
