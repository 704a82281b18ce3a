#include "kvs/journal.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kvs/data-dir.h"
#include "util/fd-io.h"
#include "util/little-endian.h"

namespace {

// The only files a journal may name, by their number in it.
constexpr const char *kJournaledFiles[] = {kJunkDbName, kCleanDbName,
                                           kLedgerFileName, kStatusFileName,
                                           kModelFileName};
constexpr int kNoFile = -1;

int file_number(const char *name) {
  for (int i = 0; i < static_cast<int>(G_N_ELEMENTS(kJournaledFiles)); i++)
    if (strcmp(name, kJournaledFiles[i]) == 0) return i;
  return kNoFile;
}

// The file starts with this line; then come parts, each written by one
// flush: 'P', the payload's length (4 bytes), the payload, and its FNV-1a
// hash (8 bytes). A payload holds entries:
//   'R' file had key-length key value-length value   a record
//   'F' file had length content                      a whole file
//   'M' file 1 length name        the file is to be the one of that name
//   'B' file 1 length offset bytes   the file had bytes at offset (8 bytes)
//   'C' file 1 length base size cells   the file had cells of size bytes
//        (4 bytes) at base (8 bytes): each a 4-byte index then its size
//        bytes, the cell at base + index * size
// with had 1 when the record or file existed (its value follows) and 0 when
// it did not (an empty value follows); lengths are 4 bytes, little-endian.
constexpr std::string_view kMagic = "brenvok journal 1\n";

uint64_t fnv1a(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

void put_u32(std::string *out, uint32_t v) { le_put(out, v, 4); }

void put_u64(std::string *out, uint64_t v) { le_put(out, v, 8); }

void put_bytes(std::string *out, std::string_view bytes) {
  put_u32(out, static_cast<uint32_t>(bytes.size()));
  out->append(bytes);
}

struct Watched {
  XFilterKVS *kvs;
  int file;
  std::unordered_set<std::string> noted;
};

struct Journal {
  bool active = false;
  std::string dir, path;
  std::vector<Watched> watched;
  std::unordered_set<int> files_noted;
  std::string pending;  // entries noted since the last flush
  bool broken = false;  // a note could not be made: flushes fail
  bool keep = false;    // commit must leave the journal
  std::string error;    // why a flush failed
  int fd = -1;          // the journal file, once something is written
};

Journal &journal() {
  static Journal j;
  return j;
}

Watched *watched(XFilterKVS *kvs) {
  for (Watched &w : journal().watched)
    if (w.kvs == kvs) return &w;
  return nullptr;
}

std::string dir_path(const std::string &dir, const char *name) {
  return dir.empty() ? std::string(name) : dir + "/" + name;
}

// The whole content of a regular file at path into *content: 1; 0 when
// there is none; -1 when it cannot be read. Links are not followed.
int read_whole(const std::string &path, std::string *content) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  bool read = fd_read_all(fd, content, fd_size_hint(fd));
  int saved = errno;
  close(fd);
  errno = saved;
  return read ? 1 : -1;
}

void end_transaction() {
  Journal &j = journal();
  if (j.fd >= 0) close(j.fd);
  j = Journal{};
}

}  // namespace

void xfilter_kvs_journal_begin(const char *dir) {
  end_transaction();
  Journal &j = journal();
  j.active = true;
  j.dir = dir != nullptr ? dir : "";
  j.path = dir_path(j.dir, kJournalFileName);
}

bool xfilter_kvs_journal_active(void) { return journal().active; }

void xfilter_kvs_journal_watch(XFilterKVS *kvs, const char *name) {
  Journal &j = journal();
  if (!j.active || kvs == nullptr || name == nullptr) return;
  int file = file_number(name);
  if (file == kNoFile || watched(kvs) != nullptr) return;
  j.watched.push_back({kvs, file, {}});
}

void xfilter_kvs_journal_unwatch(XFilterKVS *kvs) {
  std::vector<Watched> &all = journal().watched;
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->kvs == kvs) {
      all.erase(it);
      return;
    }
  }
}

bool xfilter_kvs_journal_wants(XFilterKVS *kvs, const char *key) {
  if (!journal().active) return false;
  Watched *w = watched(kvs);
  return w != nullptr && w->noted.count(key) == 0;
}

namespace {

void note_record(Watched *w, const char *key, bool had,
                 std::string_view value) {
  std::string &out = journal().pending;
  out.push_back('R');
  out.push_back(static_cast<char>(w->file));
  out.push_back(had ? 1 : 0);
  put_bytes(&out, key);
  put_bytes(&out, had ? value : std::string_view());
  w->noted.insert(key);
}

}  // namespace

bool xfilter_kvs_journal_note(XFilterKVS *kvs, const char *key) {
  if (!xfilter_kvs_journal_wants(kvs, key)) return true;
  // The values of the stores journaled are small: counts and ledger
  // entries. One that fills the buffer may be cut, and is refused.
  char value[4096];
  int size = xfilter_kvs_fetch(kvs, key, value, sizeof(value));
  if (size >= static_cast<int>(sizeof(value))) {
    journal().broken = true;
    return false;
  }
  note_record(watched(kvs), key, size >= 0,
              std::string_view(value, size > 0 ? size : 0));
  return true;
}

void xfilter_kvs_journal_note_count(XFilterKVS *kvs, const char *key, int kind,
                                    int count) {
  if (kind < 0 || !xfilter_kvs_journal_wants(kvs, key)) return;
  unsigned char buf[XFILTER_KVS_INT_SIZE];
  xfilter_kvs_encode_int(count, buf);
  note_record(watched(kvs), key, kind > 0,
              std::string_view(reinterpret_cast<char *>(buf), sizeof(buf)));
}

void xfilter_kvs_journal_note_file(const char *name) {
  Journal &j = journal();
  if (!j.active) return;
  int file = file_number(name);
  if (file == kNoFile || !j.files_noted.insert(file).second) return;
  std::string content;
  // One that cannot be read (a directory in its place, say) cannot be put
  // back, nor will it be replaced: writing it fails as well.
  int had = read_whole(dir_path(j.dir, name), &content);
  if (had < 0) return;
  j.pending.push_back('F');
  j.pending.push_back(static_cast<char>(file));
  j.pending.push_back(had > 0 ? 1 : 0);
  put_bytes(&j.pending, content);
}

void xfilter_kvs_journal_note_bytes(const char *name, uint64_t offset,
                                    std::string_view old) {
  Journal &j = journal();
  if (!j.active) return;
  int file = file_number(name);
  if (file == kNoFile) return;
  j.pending.push_back('B');
  j.pending.push_back(static_cast<char>(file));
  j.pending.push_back(1);
  put_u32(&j.pending, static_cast<uint32_t>(old.size() + 8));
  put_u64(&j.pending, offset);
  j.pending.append(old);
}

void xfilter_kvs_journal_note_cells(const char *name, uint64_t base,
                                    uint32_t cell_size,
                                    std::string_view cells) {
  Journal &j = journal();
  if (!j.active || cells.empty()) return;
  int file = file_number(name);
  if (file == kNoFile) return;
  j.pending.push_back('C');
  j.pending.push_back(static_cast<char>(file));
  j.pending.push_back(1);
  put_u32(&j.pending, static_cast<uint32_t>(cells.size() + 12));
  put_u64(&j.pending, base);
  put_u32(&j.pending, cell_size);
  j.pending.append(cells);
}

int xfilter_kvs_journal_flush(void) {
  Journal &j = journal();
  if (!j.active) return 0;
  if (j.broken) return -1;
  if (j.pending.empty()) return 0;
  std::string part;
  bool creating = j.fd < 0;
  if (creating) {
    // A journal of another run would have been rolled back on opening;
    // one that is there now is not this transaction's to add to.
    j.fd = open(j.path.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (j.fd < 0) {
      j.error = std::string("journal: ") + g_strerror(errno);
      return -1;
    }
    part.append(kMagic);
  }
  part.push_back('P');
  put_u32(&part, static_cast<uint32_t>(j.pending.size()));
  part.append(j.pending);
  put_u64(&part, fnv1a(j.pending));
  // The notes reach the disk (and a new journal its directory) before any
  // change they cover.
  bool ok = fd_write_all(j.fd, part) && fdatasync(j.fd) == 0 &&
            (!creating || fd_sync_directory(j.dir));
  if (!ok) {
    j.error = std::string("journal: ") + g_strerror(errno);
    // What may be half-written stays: it covers no change, and recovery
    // skips a cut-off part.
    j.broken = true;
    return -1;
  }
  j.pending.clear();
  return 0;
}

int xfilter_kvs_journal_commit(void) {
  Journal &j = journal();
  if (!j.active) return 0;
  bool ok = !j.keep;
  if (ok && j.fd >= 0) {
    for (const Watched &w : j.watched)
      if (xfilter_kvs_sync(w.kvs) != 0) ok = false;
    // Removing the journal commits. Its removal need not be forced to
    // disk: a journal that a crash brings back takes back a batch whose
    // files are whole, which leaves the store as it was before that batch.
    if (ok) ok = unlink(j.path.c_str()) == 0 || errno == ENOENT;
  }
  end_transaction();
  return ok ? 0 : -1;
}

const char *xfilter_kvs_journal_error(void) {
  const Journal &j = journal();
  return j.error.empty() ? nullptr : j.error.c_str();
}

void xfilter_kvs_journal_keep(void) {
  Journal &j = journal();
  if (!j.active) return;
  j.keep = true;
  j.broken = true;
}

void xfilter_kvs_journal_abandon(void) { end_transaction(); }

bool xfilter_kvs_journal_exists(const char *dir) {
  std::string path = dir_path(dir != nullptr ? dir : "", kJournalFileName);
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

namespace {

// One entry of a journal read back.
struct Entry {
  uint8_t kind;  // 'R', 'F', 'M', 'B' or 'C'
  int file;
  bool had;
  std::string key, value;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool empty() const { return rest_.empty(); }
  bool byte(uint8_t *v) {
    if (rest_.empty()) return false;
    *v = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return true;
  }
  bool u32(uint32_t *v) { return number(4, v); }
  bool u64(uint64_t *v) { return number(8, v); }
  bool bytes(size_t n, std::string_view *out) {
    if (rest_.size() < n) return false;
    *out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }

 private:
  template <typename T>
  bool number(int n, T *v) {
    if (rest_.size() < static_cast<size_t>(n)) return false;
    *v = 0;
    for (int i = 0; i < n; i++)
      *v |= static_cast<T>(static_cast<unsigned char>(rest_[i])) << (8 * i);
    rest_.remove_prefix(static_cast<size_t>(n));
    return true;
  }
  std::string_view rest_;
};

// The entries of the payload of one part; false when it does not parse.
bool parse_payload(std::string_view payload, std::vector<Entry> *entries) {
  Reader r(payload);
  while (!r.empty()) {
    uint8_t kind, file, had;
    if (!r.byte(&kind) || !r.byte(&file) || !r.byte(&had)) return false;
    if ((kind != 'R' && kind != 'F' && kind != 'M' && kind != 'B' &&
         kind != 'C') ||
        file >= G_N_ELEMENTS(kJournaledFiles) || had > 1)
      return false;
    Entry e{kind, file, had == 1, {}, {}};
    uint32_t n;
    std::string_view text;
    if (e.kind == 'R') {
      if (!r.u32(&n) || !r.bytes(n, &text)) return false;
      e.key = text;
    }
    if (!r.u32(&n) || !r.bytes(n, &text)) return false;
    e.value = text;
    entries->push_back(std::move(e));
  }
  return true;
}

// The entries of every whole part of a journal; false (with *error) when it
// is no journal of ours.
bool parse_journal(std::string_view bytes, std::vector<Entry> *entries,
                   std::string *error) {
  if (bytes.size() < kMagic.size()) {
    // Cut off before its first part: it covers no change.
    if (kMagic.substr(0, bytes.size()) == bytes) return true;
    *error = "the journal is not one of brenvok's";
    return false;
  }
  if (bytes.substr(0, kMagic.size()) != kMagic) {
    *error = "the journal is not one of brenvok's";
    return false;
  }
  Reader r(bytes.substr(kMagic.size()));
  while (!r.empty()) {
    uint8_t mark;
    uint32_t size;
    std::string_view payload;
    uint64_t hash;
    // A part cut off while it was written covers no change: the changes
    // of a part are made only once it is on disk whole.
    if (!r.byte(&mark) || mark != 'P' || !r.u32(&size) ||
        !r.bytes(size, &payload) || !r.u64(&hash) || hash != fnv1a(payload))
      break;
    if (!parse_payload(payload, entries)) {
      *error = "the journal is damaged";
      return false;
    }
  }
  return true;
}

// Writes bytes at offset of fd, all of them.
bool pwrite_all(int fd, std::string_view bytes, uint64_t offset) {
  return pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
         static_cast<ssize_t>(bytes.size());
}

// Writes content as the file at path through path.tmp, forced to disk
// before it replaces the old one; never follows a link at either name.
bool replace_file(const std::string &path, const std::string &content,
                  std::string *error) {
  std::string tmp = path + ".tmp";
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  if (ok) {
    ok = fd_write_all(fd, content) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
  }
  if (!ok) *error = path + ": " + g_strerror(errno);
  return ok;
}

}  // namespace

int xfilter_kvs_journal_recover(const char *dir_arg, XFilterKVS *const *open,
                                const char *const *names, size_t n,
                                double timeout, std::string *error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  const std::string dir = dir_arg != nullptr ? dir_arg : "";
  const std::string path = dir_path(dir, kJournalFileName);
  std::string bytes;
  int found = read_whole(path, &bytes);
  if (found == 0) return XFILTER_KVS_RECOVERY_NONE;
  if (found < 0) {
    *error = path + ": " + g_strerror(errno);
    return XFILTER_KVS_RECOVERY_FAILED;
  }
  std::vector<Entry> entries;
  if (!parse_journal(bytes, &entries, error)) {
    *error = path + ": " + *error;
    return XFILTER_KVS_RECOVERY_FAILED;
  }

  // The stores, as given or opened here (and closed again).
  XFilterKVS *stores[G_N_ELEMENTS(kJournaledFiles)] = {};
  bool owned[G_N_ELEMENTS(kJournaledFiles)] = {};
  for (size_t i = 0; i < n; i++) {
    int file = file_number(names[i]);
    if (file != kNoFile) stores[file] = open[i];
  }
  bool ok = true;
  auto store_for = [&](int file, bool create) -> XFilterKVS * {
    if (stores[file] != nullptr) return stores[file];
    std::string name = dir_path(dir, kJournaledFiles[file]);
    if (!create && access(name.c_str(), F_OK) != 0) return nullptr;
    int why = XFILTER_KVS_OPEN_OK;
    stores[file] = xfilter_kvs_open_sized(
        name.c_str(), XFILTER_KVS_WRITE, timeout,
        strcmp(kJournaledFiles[file], kLedgerFileName) == 0
            ? XFILTER_KVS_FEW_RECORDS
            : 0,
        &why);
    if (stores[file] == nullptr) {
      *error = name + ": cannot be opened to put it back as it was";
      ok = false;
    }
    owned[file] = stores[file] != nullptr;
    return stores[file];
  };

  // The files changed in place ('B'), open for writing once put back.
  int patched[G_N_ELEMENTS(kJournaledFiles)];
  for (int &fd : patched) fd = -1;
  bool replaced = false;
  for (const Entry &e : entries) {
    if (!ok) break;
    std::string name = dir_path(dir, kJournaledFiles[e.file]);
    if (e.kind == 'M') {
      // Only the file's own temporary name, never a path elsewhere.
      std::string prefix = std::string(".") + kJournaledFiles[e.file] + ".new-";
      if (!e.value.starts_with(prefix) ||
          e.value.find('/') != std::string::npos) {
        *error = path + ": the journal names a file that is not the store's";
        ok = false;
        continue;
      }
      std::string from = dir_path(dir, e.value.c_str());
      // One already renamed is gone under that name.
      if (access(from.c_str(), F_OK) == 0) {
        if (rename(from.c_str(), name.c_str()) != 0) {
          *error = name + ": rename: " + g_strerror(errno);
          ok = false;
        }
        replaced = true;
      }
      continue;
    }
    if (e.kind == 'B' || e.kind == 'C') {
      // The old bytes of a file changed in place, written back as they were.
      uint32_t cell_size = 0;
      if (e.kind == 'C' && e.value.size() >= 12)
        cell_size = static_cast<uint32_t>(le_get(e.value, 8, 4));
      if (e.value.size() < 8 ||
          (e.kind == 'C' &&
           (e.value.size() < 12 || cell_size == 0 ||
            (e.value.size() - 12) % (size_t{cell_size} + 4) != 0))) {
        *error = path + ": the journal is damaged";
        ok = false;
        continue;
      }
      int fd = patched[e.file];
      if (fd < 0) {
        fd = ::open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) continue;
        if (fd < 0) {
          *error = name + ": " + g_strerror(errno);
          ok = false;
          continue;
        }
        patched[e.file] = fd;
      }
      uint64_t offset = le_get(e.value, 0, 8);
      std::string_view old = std::string_view(e.value).substr(8);
      if (e.kind == 'B') {
        ok = pwrite_all(fd, old, offset);
      } else {
        // Cells, each at its index.
        old.remove_prefix(4);
        for (size_t at = 0; ok && at < old.size(); at += cell_size + 4) {
          uint64_t index = le_get(old, at, 4);
          ok = pwrite_all(fd, old.substr(at + 4, cell_size),
                          offset + index * cell_size);
        }
      }
      if (!ok) *error = name + ": cannot be put back as it was";
      continue;
    }
    if (e.kind == 'F') {
      if (e.had) {
        ok = replace_file(name, e.value, error);
      } else if (unlink(name.c_str()) != 0 && errno != ENOENT) {
        *error = name + ": " + g_strerror(errno);
        ok = false;
      }
      continue;
    }
    // A store that is not there had no records for the batch to take back.
    XFilterKVS *kvs = store_for(e.file, e.had);
    if (kvs == nullptr) continue;
    if (e.had) {
      if (xfilter_kvs_put(kvs, e.key, e.value) != 0) ok = false;
    } else {
      char probe[1];
      if (xfilter_kvs_fetch(kvs, e.key.c_str(), probe, sizeof(probe)) >= 0 &&
          xfilter_kvs_remove(kvs, e.key) != 0)
        ok = false;
    }
    if (!ok) *error = name + ": cannot be put back as it was";
  }
  for (size_t f = 0; f < G_N_ELEMENTS(kJournaledFiles); f++) {
    if (patched[f] >= 0) {
      if (fsync(patched[f]) != 0 && ok) {
        *error = dir_path(dir, kJournaledFiles[f]) + ": cannot be written";
        ok = false;
      }
      ::close(patched[f]);
    }
    if (stores[f] == nullptr) continue;
    if (ok && xfilter_kvs_sync(stores[f]) != 0) {
      *error = dir_path(dir, kJournaledFiles[f]) + ": cannot be written";
      ok = false;
    }
    if (owned[f] && xfilter_kvs_close(stores[f]) != 0 && ok) {
      *error = dir_path(dir, kJournaledFiles[f]) + ": cannot be written";
      ok = false;
    }
  }
  // Only a batch put back whole ends its journal.
  if (ok && unlink(path.c_str()) != 0 && errno != ENOENT) {
    *error = path + ": " + g_strerror(errno);
    ok = false;
  }
  if (ok) (void)fd_sync_directory(dir);
  if (!ok) return XFILTER_KVS_RECOVERY_FAILED;
  return replaced ? XFILTER_KVS_RECOVERY_REPLACED : XFILTER_KVS_RECOVERY_DONE;
}

bool xfilter_kvs_journal_replace(const char *dir_arg,
                                 const XFilterKVSMove *moves, size_t n,
                                 const std::string *status,
                                 std::string *error) {
  const std::string dir = dir_arg != nullptr ? dir_arg : "";
  const std::string path = dir_path(dir, kJournalFileName);
  std::string payload;
  for (size_t i = 0; i < n; i++) {
    int file = file_number(moves[i].to.c_str());
    if (file == kNoFile) {
      *error = moves[i].to + ": not a file of the store";
      return false;
    }
    payload.push_back('M');
    payload.push_back(static_cast<char>(file));
    payload.push_back(1);
    put_bytes(&payload, moves[i].from);
  }
  if (status != nullptr) {
    payload.push_back('F');
    payload.push_back(static_cast<char>(file_number(kStatusFileName)));
    payload.push_back(1);
    put_bytes(&payload, *status);
  }
  std::string bytes(kMagic);
  bytes.push_back('P');
  put_u32(&bytes, static_cast<uint32_t>(payload.size()));
  bytes.append(payload);
  put_u64(&bytes, fnv1a(payload));
  int fd = open(path.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && fd_write_all(fd, bytes) && fdatasync(fd) == 0;
  int saved = errno;
  if (fd >= 0) close(fd);
  if (ok) ok = fd_sync_directory(dir);
  if (!ok) {
    *error = path + ": " + g_strerror(saved);
    if (fd >= 0) unlink(path.c_str());
  }
  return ok;
}

bool xfilter_kvs_journal_replaced(const char *dir_arg, std::string *error) {
  const std::string dir = dir_arg != nullptr ? dir_arg : "";
  const std::string path = dir_path(dir, kJournalFileName);
  // The renames reach the disk before the journal that finishes them goes.
  bool ok = fd_sync_directory(dir) && unlink(path.c_str()) == 0 &&
            fd_sync_directory(dir);
  if (!ok) *error = path + ": " + g_strerror(errno);
  return ok;
}
