/*
 * Feeds arbitrary bytes to the library's parsers and filters, one function for each area.
 * fuzz_init() must run first, since it creates the directory that fuzz_message() writes to and
 * silences the log. Some targets only exercise the code and free what it returns. Others compare
 * two ways of getting the same answer, or check a result against the input's bounds, and call
 * abort() on a mismatch so that the fuzzer records the input. The targets return 0 otherwise, also
 * when a temporary file cannot be made.
 */
#include "fuzz/targets.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "charset/code-conv.h"
#include "filter/content-filter.h"
#include "filter/ngram-filter.h"
#include "filter/wordsep-filter.h"
#include "html/html-parser.h"
#include "kvs/depot-map.h"
#include "mail/encoded-words.h"
#include "mail/mime-params.h"
#include "mailbox/from-line.h"
#include "mailbox/mbox-split.h"
#include "util/lib-dirs.h"

namespace {

// Empty until fuzz_init() has run, which also uses it to tell that the setup is done.
std::string work_dir;

// The bytes up to the first NUL, as the C strings of the library see them.
std::string as_text(const uint8_t *data, size_t size) {
  // The input has no terminating NUL of its own, so the search for one is bounded by size.
  return std::string(reinterpret_cast<const char *>(data),
                     strnlen(reinterpret_cast<const char *>(data), size));
}

// The caller closes the file, which also deletes it. Without the rewind a reader would start at
// the end and see nothing.
FILE *as_file(const uint8_t *data, size_t size) {
  FILE *fp = tmpfile();
  if (fp == nullptr) return nullptr;
  fwrite(data, 1, size, fp);
  rewind(fp);
  return fp;
}

// Silences the library's warnings, which malformed input causes by design.
void quiet(const char *, GLogLevelFlags, const char *, gpointer) {}

}  // namespace

void fuzz_init(void) {
  if (!work_dir.empty()) return;
  // g_mkdtemp() fills in the X's in place, so it needs a writable buffer, not a literal.
  std::string tmpl = g_get_tmp_dir() + std::string("/brenvok-fuzz-XXXXXX");
  work_dir = g_mkdtemp(tmpl.data());
  use_settings_dir(work_dir.c_str());
  g_log_set_default_handler(quiet, nullptr);
}

int fuzz_message(const uint8_t *data, size_t size) {
  // The process id keeps processes that share one work_dir, such as forked ones, from overwriting
  // each other's message.
  std::string path = work_dir + "/message-" + std::to_string(getpid());
  if (!g_file_set_contents(path.c_str(), reinterpret_cast<const char *>(data),
                           size, nullptr))
    return 0;
  XMessageDataPtr msgdata(
      xfilter_message_data_read_file(path.c_str(), "message/rfc822"));
  XFilterResultPtr result(xfilter_result_new());
  for (XFilter *(*make)(void) :
       {xfilter_content_filter_new, xfilter_wordsep_filter_new,
        xfilter_ngram_filter_new}) {
    XFilterPtr filter(make());
    // The result is empty in the first round, so the message file is the input. Later rounds feed
    // the result's own message data back in, which the filter then replaces. A round that does not
    // convert ends the chain, but the file is still removed.
    XMessageData *in = xfilter_result_get_message_data(result.get());
    if (xfilter_exec(filter.get(), in != nullptr ? in : msgdata.get(),
                     result.get()) != XF_CONVERTED)
      break;
  }
  g_unlink(path.c_str());
  return 0;
}

// Takes over the parser and frees it; the chunks are copied into strings and so outlive it.
std::vector<std::string> html_chunks(HtmlParser *parser) {
  std::vector<std::string> chunks;
  while (const char *chunk = html_parser_next(parser)) chunks.push_back(chunk);
  html_parser_free(parser);
  return chunks;
}

// The parser over a file and over the same bytes in memory must agree.
int fuzz_html(const uint8_t *data, size_t size) {
  for (const char *charset : {"UTF-8", "ISO-8859-1"}) {
    FILE *fp = as_file(data, size);
    if (fp == nullptr) return 0;
    ConvConverter *conv = conv_converter_new(charset, nullptr);
    // html_chunks() has freed the parser by the time the file is closed. The converter serves both
    // parsers in turn, so it is freed only after the second.
    std::vector<std::string> from_file = html_chunks(html_parser_new(fp, conv));
    fclose(fp);
    std::string_view text(reinterpret_cast<const char *>(data), size);
    if (html_chunks(html_parser_new_for_text(text, conv)) != from_file) abort();
    conv_converter_free(conv);
  }
  return 0;
}

int fuzz_header(const uint8_t *data, size_t size) {
  std::string text = as_text(data, size);
  g_free(conv_header_to_utf8(text.c_str(), nullptr));
  g_free(conv_header_to_utf8(text.c_str(), "ISO-2022-JP"));
  procmime_free_parameters(procmime_parse_mime_parameter(text.c_str()));
  // These start as NULL so that g_free() is harmless for a part that the split leaves unset.
  char *type = nullptr, *charset = nullptr, *name = nullptr,
       *boundary = nullptr;
  procmime_split_content_type(text.c_str(), &type, &charset, &name, &boundary);
  g_free(type);
  g_free(charset);
  g_free(name);
  g_free(boundary);
  return 0;
}

int fuzz_wordsep(const uint8_t *data, size_t size) {
  std::string text = as_text(data, size);
  for (bool url : {false, true})
    for (bool header : {false, true})
      g_free(wordsep_split(text.c_str(), url, header));
  return 0;
}

int fuzz_depot(const uint8_t *data, size_t size) {
  // An exact-size copy: the sanitizers catch any read past its end.
  std::vector<char> image(data, data + size);
  std::string_view file(image.data(), image.size());
  std::vector<std::string> keys = {"", "a", "abcd", "Subject*free", "token"};
  // The keys the records claim to hold, read as a sequential walk would.
  constexpr size_t kHead = 28, kHeader = 48;
  int32_t bnum = 0;
  if (size >= kHeader) memcpy(&bnum, data + 32, sizeof(bnum));
  // Records follow the header and the bucket array of four bytes an entry: with bnum 3 they start
  // at 48 + 12 = 60. An implausible count puts the start at the end of the input, so no keys are
  // collected.
  size_t records =
      bnum > 0 && size_t(bnum) < size / 4 ? kHeader + 4 * size_t(bnum) : size;
  for (size_t off = records; off + kHead <= size && keys.size() < 64;) {
    int32_t head[7];
    memcpy(head, data + off, sizeof(head));
    // Checked before the casts, where a negative size would turn into a huge one.
    if (head[2] < 0 || head[3] < 0 || head[4] < 0) break;
    // head[2] is the key's length; the key follows the head directly. Sizes 5, 10 and 1 give a
    // step of 28 + 16 = 44. The step is at least 28, so the walk always moves on.
    size_t length = kHead + size_t(head[2]) + size_t(head[3]) + size_t(head[4]);
    if (off + kHead + size_t(head[2]) > size) break;
    keys.emplace_back(reinterpret_cast<const char *>(data + off + kHead),
                      head[2]);
    off += length;
  }
  for (const std::string &key : keys) {
    // This bnum hides the header's count: the search must cope with bucket counts that do not
    // match the image.
    for (int bnum : {0, 1, 8191}) {
      DepotRecord r = depot_image_find(file, bnum, key);
      // The offset is compared first so that the subtraction cannot wrap. In a file of 100 bytes,
      // a value at 90 may have at most 10.
      if (r.found == DepotFind::kRecord &&
          (r.value_offset > size ||
           size_t(r.value_size) > size - r.value_offset))
        abort();  // a record must lie wholly inside the file
    }
  }
  // The same searches by reading the file, with the bucket array a handle
  // would hold: they must give what the image search gives.
  int fd = memfd_create("depot", MFD_CLOEXEC);
  if (fd < 0) return 0;
  // The comparison needs the whole image in the file and a complete bucket array, or the copy
  // below would read past the input.
  if (write(fd, data, size) == static_cast<ssize_t>(size) && bnum > 0 &&
      kHeader + 4 * size_t(bnum) <= size) {
    std::vector<int> buckets(bnum);
    memcpy(buckets.data(), data + kHeader, buckets.size() * sizeof(int));
    DEPOT depot = {};
    depot.fd = fd;
    depot.fsiz = static_cast<int>(size);
    depot.buckets = buckets.data();
    depot.bnum = bnum;
    // One cache goes to all the lookups, so whatever it keeps from one key is there for the next.
    DepotReadCache cache;
    for (const std::string &key : keys) {
      DepotRecord a = depot_image_find(file, bnum, key);
      DepotRecord b = depot_file_find(&depot, key, &cache);
      if (a.found != b.found || a.value_offset != b.value_offset ||
          a.value_size != b.value_size)
        abort();
    }
  }
  close(fd);
  return 0;
}

int fuzz_mbox(const uint8_t *data, size_t size) {
  std::string_view in(reinterpret_cast<const char *>(data), size);
  // Between two pieces (and at either end) only one separator line may go.
  auto separator = [](std::string_view gap) {
    return gap.empty() || gap == "\n" || gap == "\r\n";
  };
  MboxSplitter splitter(in);
  MboxPiece piece;
  // End of the previous piece, as an offset into the input.
  size_t pos = 0;
  while (splitter.next(&piece)) {
    // The pieces are views into the input, so subtracting data pointers gives offsets. A piece
    // without a From line starts at its message.
    size_t start = static_cast<size_t>(piece.from_line.data() - in.data());
    if (piece.from_line.empty())
      start = static_cast<size_t>(piece.message.data() - in.data());
    // Overlap is tested first, since start - pos would wrap if start were smaller.
    if (start < pos || !separator(in.substr(pos, start - pos))) abort();
    if (!piece.from_line.empty() &&
        (piece.from_line.data() + piece.from_line.size() !=
             piece.message.data() ||
         !is_from_line(piece.from_line)))
      abort();
    pos = static_cast<size_t>(piece.message.data() - in.data()) +
          piece.message.size();
    // Must come before the next substr(), which throws when pos is past the end.
    if (pos > size) abort();
  }
  // Covers the tail after the last piece. If there were no pieces, pos is still 0 and the whole
  // input may be no more than one separator.
  if (!separator(in.substr(pos))) abort();
  return 0;
}
