/*
 * Reads a message stream and builds a tree of MimeInfo parts from it. The header scan fills one
 * part from a header block and leaves the stream at the body; the multipart scan goes on from
 * there, calling the header scan for each part and itself for containers within the level limit.
 * The stream position is the state they share, and the sizes of the parts below the root are
 * differences of such positions. Parts of a multipart hang on children, an embedded message on
 * sub, and traversal and freeing follow these links.
 */
#include "mail/procmime.h"

#include <cstring>
#include <string>

#include "mail/mime-params.h"
#include "mail/procheader.h"
#include "util/owned.h"
#include "util/precondition.h"

namespace {

// The row numbers are the case labels in procmime_scan_mime_header(), so a new row needs its own
// case. The NULL row ends the table and has to stay last.
const KnownHeader kMimeHeaders[] = {
    {"Content-Transfer-Encoding:", false},
    {"Content-Type:", true},
    {"Content-Disposition:", true},
    {nullptr, false},
};

bool starts_with_nocase(const char *s, const char *prefix) {
  return g_ascii_strncasecmp(s, prefix, strlen(prefix)) == 0;
}

bool is_container(const MimeInfo *mimeinfo) {
  return mimeinfo->mime_type == MIME_MULTIPART ||
         mimeinfo->mime_type == MIME_MESSAGE_RFC822;
}

// True when line is "--" followed by the boundary (a longer line with the
// same start matches too).
bool is_boundary_line(const char *line, const char *boundary, size_t len) {
  return line[0] == '-' && line[1] == '-' &&
         strncmp(line + 2, boundary, len) == 0;
}

// Takes ownership of value. The old string is freed first, so value must not point into it.
void replace(char **field, char *value) {
  g_free(*field);
  *field = value;
}

}  // namespace

MimeType procmime_classify_content_type(const char *type) {
  // The first match wins, so a longer prefix must stand before its general one: with "text/" in
  // front, "text/html" would become MIME_TEXT.
  static const struct {
    const char *prefix;
    MimeType type;
  } kPrefixes[] = {
      {"text/html", MIME_TEXT_HTML},
      {"text/", MIME_TEXT},
      {"message/rfc822", MIME_MESSAGE_RFC822},
      {"message/", MIME_TEXT},
      {"application/octet-stream", MIME_APPLICATION_OCTET_STREAM},
      {"application/", MIME_APPLICATION},
      {"multipart/", MIME_MULTIPART},
      {"image/", MIME_IMAGE},
      {"audio/", MIME_AUDIO},
      {"video/", MIME_VIDEO},
  };
  if (type == nullptr) return MIME_UNKNOWN;
  for (const auto &p : kPrefixes)
    if (starts_with_nocase(type, p.prefix)) return p.type;
  if (g_ascii_strcasecmp(type, "text") == 0) return MIME_TEXT;
  return MIME_UNKNOWN;
}

MimeInfo *procmime_part_new(void) {
  MimeInfo *mimeinfo = g_new0(MimeInfo, 1);
  mimeinfo->mime_type = MIME_UNKNOWN;
  mimeinfo->encoding_type = CTE_UNKNOWN;
  return mimeinfo;
}

void procmime_part_free_tree(MimeInfo *mimeinfo) {
  // Siblings iteratively and depth through recursion, which the level limit
  // keeps shallow.
  while (mimeinfo != nullptr) {
    // Read before the part is freed. Links from a parent or owner to a freed part are not cleared,
    // so a tree is freed from its root.
    MimeInfo *next = mimeinfo->next;
    procmime_part_free_tree(mimeinfo->sub);
    procmime_part_free_tree(mimeinfo->children);
    for (char *text : {mimeinfo->encoding, mimeinfo->content_type,
                       mimeinfo->charset, mimeinfo->name, mimeinfo->boundary,
                       mimeinfo->content_disposition, mimeinfo->filename})
      g_free(text);
    g_free(mimeinfo);
    mimeinfo = next;
  }
}

void procmime_part_append_child(MimeInfo *parent, MimeInfo *child) {
  if (!precondition(parent != nullptr, "procmime_part_append_child",
                    "parent != NULL"))
    return;
  if (!precondition(child != nullptr, "procmime_part_append_child",
                    "child != NULL"))
    return;
  // Walking the links themselves treats an empty list and a filled one alike. Only child's own
  // level is set, so its subtree has to be built after the append.
  MimeInfo **link = &parent->children;
  while (*link != nullptr) link = &(*link)->next;
  *link = child;
  child->parent = parent;
  child->level = parent->level + 1;
}

MimeInfo *procmime_part_next(MimeInfo *mimeinfo) {
  if (mimeinfo == nullptr) return nullptr;
  if (mimeinfo->children != nullptr) return mimeinfo->children;
  if (mimeinfo->sub != nullptr) return mimeinfo->sub;
  // Climbs until an ancestor has a later sibling. An embedded root is in no children list, and its
  // parent is the multipart around the message, so the climb has to go through owner or the parts
  // after the message would be skipped. With a message followed by a text, the last part inside
  // the message climbs to the embedded root, whose owner's next is the text.
  for (MimeInfo *node = mimeinfo; node != nullptr;) {
    if (node->next != nullptr) return node->next;
    if (node->owner != nullptr && node->owner->next != nullptr)
      return node->owner->next;
    node = node->owner != nullptr ? node->owner->parent : node->parent;
  }
  return nullptr;
}

void procmime_set_transfer_encoding(MimeInfo *mimeinfo, const char *value) {
  char *encoding = g_strstrip(g_strdup(value));
  replace(&mimeinfo->encoding, encoding);
  static const struct {
    const char *prefix;
    TransferEncoding type;
  } kEncodings[] = {
      {"7bit", CTE_7BIT},
      {"8bit", CTE_8BIT},
      {"quoted-printable", CTE_QUOTED_PRINTABLE},
      {"base64", CTE_BASE64},
      {"x-uuencode", CTE_X_UUENCODE},
  };
  // Reset first, or an unlisted value in a second field would keep the type of the first.
  mimeinfo->encoding_type = CTE_UNKNOWN;
  for (const auto &e : kEncodings) {
    if (starts_with_nocase(encoding, e.prefix)) {
      mimeinfo->encoding_type = e.type;
      break;
    }
  }
}

void procmime_set_content_type(MimeInfo *mimeinfo, const char *value) {
  // A repeated field replaces the earlier one whole: a charset given only in the first must not
  // survive.
  replace(&mimeinfo->content_type, nullptr);
  replace(&mimeinfo->charset, nullptr);
  replace(&mimeinfo->name, nullptr);
  replace(&mimeinfo->boundary, nullptr);
  procmime_split_content_type(value, &mimeinfo->content_type,
                              &mimeinfo->charset, &mimeinfo->name,
                              &mimeinfo->boundary);
  mimeinfo->mime_type = procmime_classify_content_type(mimeinfo->content_type);
  // Without a boundary the multipart scan would refuse the part, so it counts as text. Only
  // mime_type changes here, not the content_type string.
  if (mimeinfo->mime_type == MIME_MULTIPART && mimeinfo->boundary == nullptr)
    mimeinfo->mime_type = MIME_TEXT;
}

void procmime_set_content_disposition(MimeInfo *mimeinfo, const char *value) {
  MimeParameterSetPtr set(procmime_parse_mime_parameter(value));
  replace(&mimeinfo->content_disposition, g_strdup(set->value));
  // Unlike the fields of the content type, filename is not cleared: a later field without the
  // parameter leaves the earlier name. Within one field the first filename counts.
  for (GSList *l = set->parameters; l != nullptr; l = l->next) {
    MimeParameter *param = static_cast<MimeParameter *>(l->data);
    if (g_ascii_strcasecmp(param->name, "filename") == 0) {
      replace(&mimeinfo->filename, g_strdup(param->value));
      break;
    }
  }
}

MimeInfo *procmime_scan_mime_header(FILE *fp) {
  MimeInfo *mimeinfo = procmime_part_new();
  mimeinfo->mime_type = MIME_TEXT;
  mimeinfo->encoding_type = CTE_7BIT;
  mimeinfo->fpos = static_cast<gint32>(ftell(fp));

  char buf[kHeaderBufferSize];
  int index;
  while ((index = procheader_read_field(buf, sizeof(buf), fp, kMimeHeaders)) !=
         -1) {
    const char *value = buf + strlen(kMimeHeaders[index].name);
    while (*value == ' ' || *value == '\t') value++;
    switch (index) {
      case 0:
        procmime_set_transfer_encoding(mimeinfo, value);
        break;
      case 1:
        procmime_set_content_type(mimeinfo, value);
        break;
      case 2:
        procmime_set_content_disposition(mimeinfo, value);
        break;
    }
  }

  // Done after the loop because the file name may come in a field after Content-Type. A name that
  // the lookup does not know leaves the type as it is, and content_type is not changed in either
  // case.
  if (mimeinfo->mime_type == MIME_APPLICATION_OCTET_STREAM) {
    const char *file =
        mimeinfo->filename != nullptr ? mimeinfo->filename : mimeinfo->name;
    if (file != nullptr) {
      GCharPtr type(procmime_type_from_filename(file));
      if (type != nullptr)
        mimeinfo->mime_type = procmime_classify_content_type(type.get());
    }
  }
  if (mimeinfo->content_type == nullptr)
    mimeinfo->content_type = g_strdup("text/plain");
  return mimeinfo;
}

void procmime_scan_multipart_message(MimeInfo *mimeinfo, FILE *fp) {
  const char *op = "procmime_scan_multipart_message";
  if (!precondition(mimeinfo != nullptr, op, "mimeinfo != NULL")) return;
  if (!precondition(is_container(mimeinfo), op,
                    "mimeinfo->mime_type == MIME_MULTIPART || "
                    "mimeinfo->mime_type == MIME_MESSAGE_RFC822"))
    return;
  if (mimeinfo->mime_type == MIME_MULTIPART) {
    if (!precondition(mimeinfo->boundary != nullptr, op,
                      "mimeinfo->boundary != NULL"))
      return;
    if (!precondition(mimeinfo->sub == nullptr, op, "mimeinfo->sub == NULL"))
      return;
  }
  if (!precondition(fp != nullptr, op, "fp != NULL")) return;

  const char *boundary = mimeinfo->boundary;
  char buf[kHeaderBufferSize];
  if (boundary != nullptr) {
    size_t len = strlen(boundary);
    for (;;) {
      if (fgets(buf, sizeof(buf), fp) == nullptr) return;
      if (is_boundary_line(buf, boundary, len)) break;
    }
  } else if (mimeinfo->parent != nullptr) {
    // An embedded message ends where the enclosing multipart's next boundary line stands. A root
    // message has no parent, so boundary stays NULL and the message runs to the end of the file.
    boundary = mimeinfo->parent->boundary;
  }
  size_t boundary_len = boundary != nullptr ? strlen(boundary) : 0;

  long prev = ftell(fp);
  if (prev < 0) {
    perror("ftell");
    return;
  }

  for (;;) {
    MimeInfo *part = procmime_scan_mime_header(fp);
    // Linked, in either form, before the scan goes deeper, since that reads the part's level and
    // its parent's boundary.
    if (mimeinfo->mime_type == MIME_MESSAGE_RFC822) {
      mimeinfo->sub = part;
      part->owner = mimeinfo;
      part->level = mimeinfo->level + 1;
      part->parent = mimeinfo->parent;
    } else {
      procmime_part_append_child(mimeinfo, part);
    }
    long content_start = ftell(fp);

    if (is_container(part) && part->level < kMaxMimeLevel)
      procmime_scan_multipart_message(part, fp);

    // The body: up to the next boundary line or the end of the file.
    bool closing = true;
    long boundary_line = 0;
    long base64_chars = 0, base64_pads = 0;
    for (;;) {
      if (fgets(buf, sizeof(buf), fp) == nullptr) break;
      if (boundary != nullptr &&
          is_boundary_line(buf, boundary, boundary_len)) {
        // Includes the line end, so subtracting it leaves just the bytes before the line. The
        // match shows that buf holds 2 + boundary_len characters, so after points at worst to the
        // terminator.
        boundary_line = static_cast<long>(strlen(buf));
        const char *after = buf + 2 + boundary_len;
        closing = after[0] == '-' && after[1] == '-';
        break;
      }
      if (part->encoding_type == CTE_BASE64) {
        size_t n = strcspn(buf, "\r\n");
        base64_chars += static_cast<long>(n);
        for (size_t i = 0; i < n; i++)
          if (buf[i] == '=') base64_pads++;
      }
    }

    long end = ftell(fp);
    // prev is the start of the part's header block and content_start its end. A header block of 46
    // bytes and the body "plain\n" give size 52 and content_size 6.
    part->size = static_cast<gint32>(end - prev - boundary_line);
    if (part->encoding_type == CTE_BASE64) {
      part->content_size =
          static_cast<gint32>(base64_chars / 4 * 3 - base64_pads);
    } else {
      part->content_size =
          static_cast<gint32>(end - content_start - boundary_line);
    }
    if (part->sub != nullptr && part->sub->sub == nullptr &&
        part->sub->children == nullptr)
      part->sub->size =
          static_cast<gint32>(end - part->sub->fpos - boundary_line);

    if (mimeinfo->mime_type == MIME_MESSAGE_RFC822) {
      // Steps back over the boundary line, which belongs to the enclosing multipart: its loop has
      // to read the line again to end the message part and to see whether more parts follow.
      if (boundary_line > 0 && fseek(fp, -boundary_line, SEEK_CUR) < 0)
        perror("fseek");
      return;
    }
    // Also true when the file ended first, so a multipart that is never closed stops here too.
    if (closing) return;
    prev = end;
  }
}

MimeInfo *procmime_scan_message(MsgInfo *msginfo) {
  FilePtr fp(procmsg_open_message(msginfo));
  if (fp == nullptr) return nullptr;
  MimeInfo *root = procmime_scan_mime_header(fp.get());
  root->size = msginfo->size;
  long remaining = get_remaining_file_size(fp.get());
  root->content_size = static_cast<gint32>(remaining);
  if (root->encoding_type == CTE_BASE64)
    root->content_size = static_cast<gint32>(remaining / 4 * 3);
  if (is_container(root)) procmime_scan_multipart_message(root, fp.get());
  return root;
}
