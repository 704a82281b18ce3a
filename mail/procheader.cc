/*
 * Turns a header block into a MsgInfo and date text into UTC seconds. A file or byte block first
 * becomes a stream, which is read field by field into one shared buffer; the index of the matched
 * table row decides what happens to the value. Values are copied raw, and from, to, subject and cc
 * are decoded only after the block ends, since the Content-Type line that names their charset may
 * come last. Dates are first read as local time and then corrected for the zone in the text.
 */
#include "mail/procheader.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "charset/code-conv.h"
#include "mail/encoded-words.h"
#include "mail/mime-params.h"
#include "util/owned.h"
#include "util/precondition.h"
#include "util/string-utils.h"

namespace {

// The values are row numbers of both header tables, and procheader_parse_fp() switches on them, so
// a row and its constant must move together. H_CC and H_X_FACE stay last because the short table
// ends before them.
enum HeaderIndex {
  H_DATE,
  H_FROM,
  H_TO,
  H_NEWSGROUPS,
  H_SUBJECT,
  H_MSG_ID,
  H_REFERENCES,
  H_IN_REPLY_TO,
  H_CONTENT_TYPE,
  H_SEEN,
  H_CC,
  H_X_FACE,
};

const KnownHeader kHeaderTableFull[] = {
    {"Date:", false},       {"From:", true},         {"To:", true},
    {"Newsgroups:", true},  {"Subject:", true},      {"Message-Id:", false},
    {"References:", false}, {"In-Reply-To:", false}, {"Content-Type:", false},
    {"Seen:", false},       {"Cc:", true},           {"X-Face:", false},
    {nullptr, false},
};

// Must repeat the first ten rows of the full table in the same order, or the HeaderIndex constants
// would name the wrong fields.
const KnownHeader kHeaderTableShort[] = {
    {"Date:", false},       {"From:", true},         {"To:", true},
    {"Newsgroups:", true},  {"Subject:", true},      {"Message-Id:", false},
    {"References:", false}, {"In-Reply-To:", false}, {"Content-Type:", false},
    {"Seen:", false},       {nullptr, false},
};

void strip_line_ends(char *buf) { strip_trailing_newlines(buf); }

bool is_blank(int c) { return c == ' ' || c == '\t'; }

// Joins the continuation lines of an unfolded field into buf.
void read_unfolded(char *buf, int size, FILE *fp) {
  for (;;) {
    strip_line_ends(buf);
    int c;
    bool blank = false;
    while ((c = getc(fp)) != EOF && is_blank(c)) blank = true;
    if (c == EOF) return;
    if (!blank) {
      // The first character of the next field goes back, so that the next fgets() sees that line
      // whole; ungetc() promises room for just this one.
      ungetc(c, fp);
      return;
    }
    int len = static_cast<int>(strlen(buf));
    // A space, c and the closing NUL need three bytes: with size 8192, a text of 8189 bytes can
    // still grow, one of 8190 cannot.
    if (size - len <= 2) return;
    if (c == '\n') continue;  // a blank continuation line adds nothing
    buf[len] = ' ';
    buf[len + 1] = static_cast<char>(c);
    buf[len + 2] = '\0';
    if (fgets(buf + len + 2, size - len - 2, fp) == nullptr) return;
  }
}

// Appends the continuation lines of a field that keeps its line breaks.
void read_folded(char *buf, int size, FILE *fp) {
  // Line breaks stay in buf, so "<1>\r\n" and "\t<2>" are kept as written; the break at the very
  // end goes once the loop is over.
  for (;;) {
    int len = static_cast<int>(strlen(buf));
    int c = getc(fp);
    // There must be room for c, one more byte and the NUL. A blank that no longer fits is pushed
    // back, and procheader_read_field() then skips the text it starts as a continuation.
    if (is_blank(c) && size - len >= 3) {
      buf[len] = static_cast<char>(c);
      buf[len + 1] = '\0';
      if (fgets(buf + len + 1, size - len - 1, fp) == nullptr) break;
      continue;
    }
    if (c != EOF) ungetc(c, fp);
    break;
  }
  strip_line_ends(buf);
}

// buf must start with header.name, which the match in procheader_read_field() ensures. The result
// points into buf, so it has to be copied before the next read.
const char *value_of(const char *buf, const KnownHeader &header) {
  const char *p = buf + strlen(header.name);
  while (is_blank(*p)) p++;
  return p;
}

void append_joined(char **field, const char *value, const char *separator) {
  if (*field == nullptr) {
    *field = g_strdup(value);
  } else {
    char *joined = g_strconcat(*field, separator, value, nullptr);
    g_free(*field);
    *field = joined;
  }
}

// Decodes a raw header to UTF-8 and blanks out control characters.
void decode_field(char **field, const char *charset) {
  if (*field == nullptr) return;
  char *decoded = conv_header_to_utf8(*field, charset);
  // Runs after decoding, because an encoded word can bring in control characters that the raw text
  // did not show.
  replace_control_chars(decoded, ' ');
  g_free(*field);
  *field = decoded;
}

}  // namespace

int procheader_read_field(char *buf, int size, FILE *fp,
                          const KnownHeader *table) {
  for (;;) {
    if (fgets(buf, size, fp) == nullptr) return -1;
    // Testing for '\r' as well lets an empty CRLF line end the block.
    if (buf[0] == '\r' || buf[0] == '\n') return -1;
    if (is_blank(buf[0])) continue;  // continuation of an unwanted field

    // Most lines are fields no table names: their first letter tells.
    int index = -1;
    const char first = g_ascii_tolower(buf[0]);
    for (int i = 0; table[i].name != nullptr; i++) {
      const char *name = table[i].name;
      // An empty name skips the letter test and then matches any line, because comparing zero
      // bytes succeeds.
      if (name[0] != '\0' && g_ascii_tolower(name[0]) != first) continue;
      if (g_ascii_strncasecmp(buf, name, strlen(name)) == 0) {
        index = i;
        break;
      }
    }
    if (index < 0) continue;

    if (table[index].unfold) {
      read_unfolded(buf, size, fp);
    } else {
      read_folded(buf, size, fp);
    }
    return index;
  }
}

// To, Cc, Newsgroups and References gather their repeated fields, while the date, sender, subject,
// ids and face keep the first usable one. Each stored value is a copy, as the next read overwrites
// buf.
MsgInfo *procheader_parse_fp(FILE *fp, guint32 permanent_flags,
                             guint32 temporary_flags, bool full) {
  const KnownHeader *table = full ? kHeaderTableFull : kHeaderTableShort;
  MsgInfo *msginfo = g_new0(MsgInfo, 1);
  msginfo->permanent_flags = permanent_flags;
  msginfo->temporary_flags = temporary_flags;
  GCharPtr charset;

  char buf[kHeaderBufferSize];
  int index;
  while ((index = procheader_read_field(buf, sizeof(buf), fp, table)) != -1) {
    const char *value = value_of(buf, table[index]);
    switch (index) {
      case H_DATE:
        if (msginfo->date == nullptr) {
          msginfo->date_time = procheader_parse_date(nullptr, value, 0);
          msginfo->date = g_strdup(value);
        }
        break;
      case H_FROM:
        if (msginfo->from == nullptr) msginfo->from = g_strdup(value);
        break;
      case H_TO:
        append_joined(&msginfo->to, value, ", ");
        break;
      case H_NEWSGROUPS:
        append_joined(&msginfo->newsgroups, value, ",");
        break;
      case H_SUBJECT:
        if (msginfo->subject == nullptr) msginfo->subject = g_strdup(value);
        break;
      case H_MSG_ID:
        if (msginfo->message_id == nullptr) {
          char *id = g_strdup(value);
          extract_bracketed(id, '<', '>');
          remove_all_space(id);
          msginfo->message_id = id;
        }
        break;
      case H_REFERENCES:
        // Each id goes to the front, so the head ends up as the id that was read last; the
        // fallback after the loop relies on this.
        msginfo->references = collect_message_ids(msginfo->references, value);
        break;
      case H_IN_REPLY_TO:
        if (msginfo->in_reply_to == nullptr) {
          GCharPtr text(g_strdup(value));
          // Comments go first, so that an address inside one is not taken for an id. "(see <no@x>)
          // <a@x> <b@x>" gives "b@x", the last id.
          remove_bracketed(text.get(), '(', ')');
          char *open = strrchr(text.get(), '<');
          if (open != nullptr && strchr(open, '>') != nullptr) {
            extract_bracketed(open, '<', '>');
            remove_all_space(open);
            if (*open != '\0') msginfo->in_reply_to = g_strdup(open);
          }
        }
        break;
      case H_CONTENT_TYPE:
        if (g_ascii_strncasecmp(value, "multipart", 9) == 0) {
          msginfo->temporary_flags |= kMsgMultipart;
        } else if (charset == nullptr) {
          char *found = nullptr;
          // found stays NULL when there is no charset parameter, so a later Content-Type can still
          // supply one.
          procmime_split_content_type(value, nullptr, &found, nullptr, nullptr);
          charset.reset(found);
        }
        break;
      case H_SEEN:
        // Clears the two lowest bits of the flags: 7 becomes 4.
        msginfo->permanent_flags &= ~3u;
        break;
      case H_CC:
        append_joined(&msginfo->cc, value, ", ");
        break;
      case H_X_FACE:
        if (msginfo->x_face == nullptr) msginfo->x_face = g_strdup(value);
        break;
    }
  }

  decode_field(&msginfo->from, charset.get());
  // Needs the decoded text: cut from the raw field, from_name would still hold encoded words.
  if (msginfo->from != nullptr)
    msginfo->from_name = procheader_extract_display_name(msginfo->from);
  decode_field(&msginfo->to, charset.get());
  decode_field(&msginfo->subject, charset.get());
  decode_field(&msginfo->cc, charset.get());
  if (msginfo->in_reply_to == nullptr && msginfo->references != nullptr)
    msginfo->in_reply_to =
        g_strdup(static_cast<const char *>(msginfo->references->data));
  return msginfo;
}

namespace {

// The whole of a file of about size bytes, or NULL when it cannot be read
// or has grown past kKeptMessageSize.
GBytes *read_whole(FILE *fp, off_t size) {
  // The spare byte shows whether the file grew after its size was taken: for 100 bytes the
  // capacity is 101, and a read that returns 101 means it did.
  size_t capacity = static_cast<size_t>(size) + 1;
  GCharPtr bytes(static_cast<char *>(g_malloc(capacity)));
  size_t n = fread(bytes.get(), 1, capacity, fp);
  // Doubles a full buffer until a read comes up short or the capacity passes kKeptMessageSize; a
  // buffer still full then is over the limit and is refused below.
  while (n == capacity && capacity <= static_cast<size_t>(kKeptMessageSize)) {
    capacity *= 2;
    bytes.reset(static_cast<char *>(g_realloc(bytes.release(), capacity)));
    n += fread(bytes.get() + n, 1, capacity - n, fp);
  }
  if (ferror(fp) || n == 0 || n > static_cast<size_t>(kKeptMessageSize)) {
    clearerr(fp);
    return nullptr;
  }
  return g_bytes_new_take(bytes.release(), n);
}

}  // namespace

MsgInfo *procheader_parse_file(const char *path, guint32 permanent_flags,
                               guint32 temporary_flags, bool full) {
  struct stat st;
  if (stat(path, &st) < 0) {
    report_file_error(path, "stat");
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) return nullptr;
  FilePtr fp(fopen(path, "rb"));
  if (fp == nullptr) {
    report_file_error(path, "procheader_parse_file: fopen");
    return nullptr;
  }
  MsgInfo *msginfo = nullptr;
  GBytes *content = nullptr;
  if (st.st_size > 0 && st.st_size <= kKeptMessageSize)
    content = read_whole(fp.get(), st.st_size);
  if (content != nullptr) {
    gsize size;
    const void *data = g_bytes_get_data(content, &size);
    if (FilePtr copy{fmemopen(const_cast<void *>(data), size, "rb")}) {
      msginfo = procheader_parse_fp(copy.get(), permanent_flags,
                                    temporary_flags, full);
      // The reference passes to the descriptor here. When no stream could be opened it is dropped
      // instead, and the file itself is read further down.
      msginfo->content = content;
    } else {
      g_bytes_unref(content);
    }
  }
  if (msginfo == nullptr) {
    // Read from the file itself, which reports its own errors later.
    rewind(fp.get());
    msginfo =
        procheader_parse_fp(fp.get(), permanent_flags, temporary_flags, full);
  }
  msginfo->size = static_cast<gint32>(st.st_size);
  msginfo->mtime = st.st_mtime;
  return msginfo;
}

MsgInfo *procheader_parse_bytes(GBytes *bytes, guint32 permanent_flags,
                                guint32 temporary_flags, bool full) {
  if (!precondition(bytes != nullptr, "procheader_parse_bytes",
                    "bytes != NULL"))
    return nullptr;
  FilePtr fp(procmsg_open_bytes(bytes));
  if (fp == nullptr) {
    perror("procheader_parse_bytes: fmemopen");
    return nullptr;
  }
  MsgInfo *msginfo =
      procheader_parse_fp(fp.get(), permanent_flags, temporary_flags, full);
  msginfo->size = static_cast<gint32>(g_bytes_get_size(bytes));
  msginfo->content = g_bytes_ref(bytes);
  return msginfo;
}

// The quoted form is tried first, because a quoted phrase may itself contain "<" or "(".
char *procheader_extract_display_name(const char *address) {
  GCharPtr name(g_strdup(address));
  if (*name == '"') {
    extract_quoted_with_escape(name.get(), '"');
    g_strstrip(name.get());
  } else if (strchr(name.get(), '<') != nullptr) {
    remove_bracketed(name.get(), '<', '>');
    g_strstrip(name.get());
    if (*name == '\0') {
      // Nothing outside the brackets: the address itself is the name.
      name.reset(g_strdup(address));
      extract_bracketed(name.get(), '<', '>');
      g_strstrip(name.get());
    }
  } else if (strchr(name.get(), '(') != nullptr) {
    extract_bracketed_with_escape(name.get(), '(', ')');
    g_strstrip(name.get());
  }
  // With no name found, as in "\"\" <>", the whole address is returned, so the result is empty
  // only when address is.
  if (*name == '\0') return g_strdup(address);
  return name.release();
}

GSList *collect_message_ids(GSList *list, const char *value) {
  const char *p = value;
  while ((p = strchr(p, '<')) != nullptr) {
    const char *end = strchr(p + 1, '>');
    if (end == nullptr) break;
    char *id = g_strndup(p + 1, end - p - 1);
    g_strstrip(id);
    if (*id != '\0') {
      list = g_slist_prepend(list, id);
    } else {
      g_free(id);
    }
    p = end + 1;
  }
  return list;
}

// -1 can stand for an unknown zone because the real offsets are all multiples of 60 seconds.
int tzname_offset_sec(const char *zone) {
  if (zone == nullptr || *zone == '\0') return -1;
  if ((zone[0] == '+' || zone[0] == '-') && g_ascii_isdigit(zone[1])) {
    // Zone tokens of dates have at most four digits; longer ones are capped
    // so that the arithmetic stays in range.
    long n = std::min(strtol(zone + 1, nullptr, 10), 99999L);
    // The last two digits are minutes, the rest hours: "-0130" gives n = 130, so 30 * 60 + 1 *
    // 3600 = 5400, returned as -5400.
    int seconds = static_cast<int>((n % 100) * 60 + (n / 100) * 3600);
    return zone[0] == '-' ? -seconds : seconds;
  }
  // This prefix test minds case: "UTC" and "GMT" match, while "gmt" goes on and ends as unknown.
  if (strncmp(zone, "UT", 2) == 0 || strncmp(zone, "GM", 2) == 0) return 0;
  size_t len = strlen(zone);
  if (len >= 3) {
    // Standard and daylight names alternate from west to east, so (i + 1) / 2 - 8 gives the hours:
    // PST (0) -8, PDT (1) and MST (2) -7, EDT (7) -4.
    static const char kZones[] = "PSTPDTMSTMDTCSTCDTESTEDT";
    for (int i = 0; i < 8; i++)
      if (g_ascii_strncasecmp(zone, kZones + i * 3, 3) == 0)
        return ((i + 1) / 2 - 8) * 3600;
    return -1;
  }
  if (len == 1) {
    char c = zone[0];
    if (c >= 'A' && c <= 'I') return -(c - 'A' + 1) * 3600;
    if (c >= 'K' && c <= 'M') return -(c - 'K' + 10) * 3600;
    if (c >= 'N' && c <= 'Y') return (c - 'N' + 1) * 3600;
    return 0;
  }
  return -1;
}

int tzoffset_sec(time_t time) {
  struct tm utc_buf, local_buf;
  struct tm *tmp = gmtime_r(&time, &utc_buf);
  if (!precondition(tmp != nullptr, "tzoffset_sec", "tmp != NULL")) return -1;
  struct tm *lt = localtime_r(&time, &local_buf);
  if (!precondition(lt != nullptr, "tzoffset_sec", "lt != NULL")) return -1;

  // Compares the clocks only; the date tests below correct for differing days. Local 01:00 against
  // 16:00 UTC the day before gives -900, and adding 1440 makes 540 minutes.
  int minutes = (lt->tm_hour - tmp->tm_hour) * 60 + (lt->tm_min - tmp->tm_min);
  // Years are compared before days of the year, because at New Year the later day has the smaller
  // day number.
  if (lt->tm_year < tmp->tm_year) {
    minutes -= 24 * 60;
  } else if (lt->tm_year > tmp->tm_year) {
    minutes += 24 * 60;
  } else if (lt->tm_yday < tmp->tm_yday) {
    minutes -= 24 * 60;
  } else if (lt->tm_yday > tmp->tm_yday) {
    minutes += 24 * 60;
  }
  minutes = CLAMP(minutes, -(24 * 60 - 1), 24 * 60 - 1);
  return minutes * 60;
}

void procheader_format_local_date(char *out, size_t len, time_t time) {
  struct tm buf;
  struct tm *lt = localtime_r(&time, &buf);
  if (lt == nullptr) {
    g_warning("can't get localtime of %ld\n", static_cast<long>(time));
    if (len > 0) out[0] = '\0';
    return;
  }
  char text[kHeaderBufferSize];
  strftime(text, sizeof(text), "%y/%m/%d(%a) %H:%M", lt);
  // strftime() writes the weekday name in the encoding of the locale, so the text is converted
  // before it reaches out.
  GCharPtr utf8(conv_locale_to_utf8(text));
  copy_string_bounded(out, utf8.get(), len);
}

time_t procheader_parse_date(char *out, const char *text, size_t len) {
  char weekday[11] = "";
  char month[10] = "";
  char zone[6] = "";
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0;

  // Patterns run from most to least detailed, and one counts only when all its fields were read.
  // "Tue,15 Dec" needs the second: %10s would swallow "Tue,15" and leave no day.
  bool parsed = sscanf(text, "%10s %d %9s %d %2d:%2d:%2d %5s", weekday, &day,
                       month, &year, &hh, &mm, &ss, zone) == 8 ||
                sscanf(text, "%3s,%d %9s %d %2d:%2d:%2d %5s", weekday, &day,
                       month, &year, &hh, &mm, &ss, zone) == 8 ||
                sscanf(text, "%d %9s %d %2d:%2d:%2d %5s", &day, month, &year,
                       &hh, &mm, &ss, zone) == 7;
  if (!parsed) {
    // A failed sscanf() leaves what it had already stored, so a round whose patterns read no zone
    // clears it first.
    zone[0] = '\0';
    parsed = sscanf(text, "%10s %d %9s %d %2d:%2d:%2d", weekday, &day, month,
                    &year, &hh, &mm, &ss) == 7 ||
             sscanf(text, "%d %9s %d %2d:%2d:%2d", &day, month, &year, &hh, &mm,
                    &ss) == 6;
  }
  if (!parsed) {
    ss = 0;
    parsed = sscanf(text, "%10s %d %9s %d %2d:%2d %5s", weekday, &day, month,
                    &year, &hh, &mm, zone) == 7 ||
             sscanf(text, "%d %9s %d %2d:%2d %5s", &day, month, &year, &hh, &mm,
                    zone) == 6;
  }
  if (!parsed) {
    zone[0] = '\0';
    parsed =
        sscanf(text, "%10s %d %9s %d %2d:%2d", weekday, &day, month, &year, &hh,
               &mm) == 6 ||
        sscanf(text, "%d %9s %d %2d:%2d", &day, month, &year, &hh, &mm) == 5;
  }
  if (!parsed) {
    if (out != nullptr) copy_string_bounded(out, text, len);
    return 0;
  }

  // 49 becomes 2049, 50 becomes 1950 and 100 becomes 2000.
  if (year < 1000) year += year >= 50 ? 1900 : 2000;

  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int mon = 0;
  for (int i = 0; i < 12; i++) {
    if (g_ascii_strncasecmp(month, kMonths + i * 3, 3) == 0) {
      mon = i + 1;
      break;
    }
  }

  struct tm t = {};
  t.tm_sec = ss;
  t.tm_min = mm;
  t.tm_hour = hh;
  t.tm_mday = day;
  t.tm_mon = mon - 1;
  t.tm_year = year - 1900;
  t.tm_isdst = -1;
  time_t local = mktime(&t);
  if (local == static_cast<time_t>(-1)) {
    if (out != nullptr && len > 0) out[0] = '\0';
    return 0;
  }

  int offset = tzname_offset_sec(zone);
  time_t result = local;
  // With local time nine hours ahead, "03:12:44 +0000" is first read as a moment 32400 seconds too
  // early; adding tzoffset_sec() and subtracting 0 corrects it. Without a known zone the local
  // reading stands.
  if (offset != -1) result = local + tzoffset_sec(local) - offset;
  if (out != nullptr) procheader_format_local_date(out, len, result);
  return result;
}
