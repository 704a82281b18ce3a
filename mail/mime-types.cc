// The extension table of the mime.types files, for attachments declared
// application/octet-stream.
#include <glib.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mail/procmime.h"
#include "util/lib-dirs.h"
#include "util/owned.h"

namespace {

constexpr char kSystemMimeTypes[] = "/etc/mime.types";
constexpr int kMaxExtensionsPerLine = 16;
constexpr size_t kMaxExtensionLength = 63;

// Extensions to types; each type is written once, in types.
struct TypeTable {
  std::vector<std::string> types;
  std::unordered_map<std::string, size_t> by_extension;
};

// Maps the extension, lowered, to the type numbered type; an empty one is
// no extension.
void add_extension(TypeTable &table, std::string_view extension, size_t type) {
  if (extension.empty()) return;
  std::string key(extension);
  for (char &c : key) c = g_ascii_tolower(c);
  table.by_extension.insert_or_assign(std::move(key), type);
}

// Adds the entries of one file; returns how many lines gave an entry, or -1
// when it cannot be opened.
int read_mime_types(const char *path, TypeTable &table) {
  FilePtr fp(fopen(path, "rb"));
  if (fp == nullptr) return -1;
  int entries = 0;
  char buf[8192];
  while (fgets(buf, sizeof(buf), fp.get()) != nullptr) {
    if (char *hash = strchr(buf, '#')) *hash = '\0';
    g_strstrip(buf);
    char *p = buf;
    while (*p != '\0' && !g_ascii_isspace(*p)) p++;
    std::string_view type(buf, p - buf);
    if (type.find('/') == std::string_view::npos) continue;
    while (g_ascii_isspace(*p)) p++;
    entries++;
    if (*p == '\0') continue;  // a type without extensions
    table.types.emplace_back(type);
    size_t number = table.types.size() - 1;
    // The extensions are what splitting at each single space gives, in at
    // most kMaxExtensionsPerLine pieces: the last is the rest of the line.
    for (int piece = 1; piece < kMaxExtensionsPerLine; piece++) {
      char *space = strchr(p, ' ');
      if (space == nullptr) break;
      add_extension(table, std::string_view(p, space - p), number);
      p = space + 1;
    }
    add_extension(table, p, number);
  }
  if (entries == 0) g_warning("Can't read mime.types\n");
  return entries;
}

struct MimeTypes {
  bool loaded = false;
  std::unique_ptr<TypeTable> table;  // NULL when neither file gave an entry
};

MimeTypes &mime_types_state() {
  static MimeTypes *state = new MimeTypes;  // kept until exit
  return *state;
}

// Loaded on first use; NULL when neither file gave an entry.
const TypeTable *mime_types() {
  MimeTypes &state = mime_types_state();
  if (!state.loaded) {
    state.loaded = true;
    auto table = std::make_unique<TypeTable>();
    int found = 0;
    GCharPtr user(g_build_filename(get_settings_dir(), "mime.types", nullptr));
    for (const char *path : {static_cast<const char *>(kSystemMimeTypes),
                             static_cast<const char *>(user.get())}) {
      int n = read_mime_types(path, *table);
      if (n > 0) found += n;
    }
    if (found > 0) state.table = std::move(table);
  }
  return state.table.get();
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
  auto it = table->by_extension.find(ext);
  return it != table->by_extension.end()
             ? g_strdup(table->types[it->second].c_str())
             : nullptr;
}

void procmime_reset_mime_types(void) {
  MimeTypes &state = mime_types_state();
  state.loaded = false;
  state.table.reset();
}
