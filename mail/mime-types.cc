// The extension table of the mime.types files, for attachments declared
// application/octet-stream.
#include <glib.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include "mail/procmime.h"
#include "util/lib-dirs.h"

namespace {

constexpr char kSystemMimeTypes[] = "/etc/mime.types";
constexpr int kMaxExtensionsPerLine = 16;
constexpr size_t kMaxExtensionLength = 63;

using TypeTable = std::unordered_map<std::string, std::string>;

// Adds the entries of one file; returns how many lines gave an entry, or -1
// when it cannot be opened.
int read_mime_types(const char *path, TypeTable &table) {
  FILE *fp = fopen(path, "rb");
  if (fp == nullptr) return -1;
  int entries = 0;
  char buf[8192];
  while (fgets(buf, sizeof(buf), fp) != nullptr) {
    if (char *hash = strchr(buf, '#')) *hash = '\0';
    g_strstrip(buf);
    char *p = buf;
    while (*p != '\0' && !g_ascii_isspace(*p)) p++;
    std::string type(buf, p - buf);
    if (type.find('/') == std::string::npos) continue;
    while (g_ascii_isspace(*p)) p++;
    entries++;
    if (*p == '\0') continue;  // a type without extensions
    char **extensions = g_strsplit(p, " ", kMaxExtensionsPerLine);
    for (char **e = extensions; *e != nullptr; e++) {
      char *lower = g_ascii_strdown(*e, -1);
      if (*lower != '\0') table[lower] = type;
      g_free(lower);
    }
    g_strfreev(extensions);
  }
  fclose(fp);
  if (entries == 0) g_warning("Can't read mime.types\n");
  return entries;
}

// Loaded on first use; NULL when neither file gave an entry.
const TypeTable *mime_types() {
  static bool loaded = false;
  static TypeTable *table = nullptr;
  if (!loaded) {
    loaded = true;
    auto *t = new TypeTable;
    int found = 0;
    char *user = g_build_filename(get_settings_dir(), "mime.types", nullptr);
    for (const char *path : {static_cast<const char *>(kSystemMimeTypes),
                             static_cast<const char *>(user)}) {
      int n = read_mime_types(path, *t);
      if (n > 0) found += n;
    }
    g_free(user);
    if (found > 0) {
      table = t;
    } else {
      delete t;
    }
  }
  return table;
}

}  // namespace

char *procmime_type_from_filename(const char *filename) {
  if (filename == nullptr) return nullptr;
  const TypeTable *table = mime_types();
  if (table == nullptr) return nullptr;
  const char *base = strrchr(filename, '/');
  base = base != nullptr ? base + 1 : filename;
  const char *dot = strrchr(base, '.');
  if (dot == nullptr) return nullptr;
  std::string ext(dot + 1, strnlen(dot + 1, kMaxExtensionLength));
  for (char &c : ext) c = g_ascii_tolower(c);
  auto it = table->find(ext);
  return it != table->end() ? g_strdup(it->second.c_str()) : nullptr;
}
