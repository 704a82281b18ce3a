/*
 * Finds the messages of Maildir and MH folders as sorted lists of paths, and tells by a
 * directory's entries which kind of folder it is. Directory reads go through one walker, which
 * hands a callback each name and whether it is a regular file; the listing and the kind check
 * differ only in their callbacks. The Maildir and MH functions then filter and order plain file
 * names, without opening a message. Nothing is kept between calls, so a result shows the directory
 * as it was while being read.
 */
#include "mailbox/folder-list.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

namespace {

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool is_dir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Calls visit(name, is_regular) for every entry of `dir` but "." and "..".
// False with *error set when the directory cannot be opened or read whole.
template <typename Visit>
[[nodiscard]] bool each_entry(const std::string &dir, std::string *error,
                              Visit visit) {
  DirHandle d(opendir(dir.c_str()));
  if (!d) {
    *error = dir + ": " + strerror(errno);
    return false;
  }
  // readdir returns NULL both at the end and on an error, and only errno tells them apart. It is
  // cleared again after each visit, since stat or the callback may have set it.
  errno = 0;
  while (struct dirent *e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool regular;
    if (e->d_type == DT_REG) {
      regular = true;
    } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      // The entry type is unknown on some file systems, and a link has to be followed. A link to a
      // regular file counts as regular, a dangling one does not.
      struct stat st;
      regular =
          stat(path_join(dir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    } else {
      regular = false;
    }
    visit(name, regular);
    errno = 0;
  }
  if (errno != 0) {
    *error = dir + ": " + strerror(errno);
    return false;
  }
  return true;
}

// Numeric order for digit strings of any length.
bool number_less(const std::string &a, const std::string &b) {
  // Without leading zeros the longer string is the larger number, so nothing is parsed and nothing
  // can overflow: "007" against "10" compares "7" with "10" and is less. Equal values such as "07"
  // and "7" fall back to byte order.
  size_t za = a.find_first_not_of('0'), zb = b.find_first_not_of('0');
  std::string_view va =
      za == std::string::npos ? "" : std::string_view(a).substr(za);
  std::string_view vb =
      zb == std::string::npos ? "" : std::string_view(b).substr(zb);
  if (va.size() != vb.size()) return va.size() < vb.size();
  if (va != vb) return va < vb;
  return a < b;
}

}  // namespace

std::string path_join(const std::string &dir, const std::string &name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool list_regular_files(const std::string &dir, std::vector<std::string> *names,
                        std::string *error) {
  // After a failure the names read so far stay in the list, sorted.
  names->clear();
  bool ok = each_entry(dir, error, [&](const std::string &name, bool regular) {
    if (regular && name[0] != '.') names->push_back(name);
  });
  std::sort(names->begin(), names->end());
  return ok;
}

std::string maildir_unique_part(const std::string &name) {
  return name.substr(0, name.find(':'));
}

bool maildir_is_trashed(const std::string &name) {
  // The search for T starts after ":2,", so a T in the unique part does not count: "T1:2,S" is
  // kept, "a:2,ST" is trashed.
  size_t info = name.find(":2,");
  return info != std::string::npos &&
         name.find('T', info + 3) != std::string::npos;
}

std::vector<std::string> maildir_messages(const std::string &dir,
                                          std::vector<FolderError> *errors) {
  std::vector<std::string> lists[2];  // new/, cur/
  const char *subdirs[2] = {"new", "cur"};
  for (int i = 0; i < 2; i++) {
    std::string sub = path_join(dir, subdirs[i]);
    struct stat st;
    // A missing subdirectory counts as empty; other stat failures go on to the listing, which
    // reports them.
    if (stat(sub.c_str(), &st) != 0 && errno == ENOENT) continue;
    std::string error;
    if (!list_regular_files(sub, &lists[i], &error))
      errors->push_back({sub, error});
  }
  // new/ is listed before cur/, so a message moved in between shows up twice rather than not at
  // all, and the cur/ name wins. Trashed names are in the set too, which keeps a trashed message
  // from coming back through its new/ name.
  std::unordered_set<std::string> in_cur;
  for (const std::string &name : lists[1])
    in_cur.insert(maildir_unique_part(name));
  std::vector<std::string> paths;
  for (int i = 0; i < 2; i++) {
    for (const std::string &name : lists[i]) {
      if (maildir_is_trashed(name)) continue;
      if (i == 0 && in_cur.count(maildir_unique_part(name)) > 0) continue;
      paths.push_back(path_join(path_join(dir, subdirs[i]), name));
    }
  }
  return paths;
}

bool is_mh_number(const std::string &name) {
  return !name.empty() &&
         name.find_first_not_of("0123456789") == std::string::npos;
}

bool mh_messages(const std::string &dir, std::vector<std::string> *paths,
                 std::string *error) {
  std::vector<std::string> names;
  if (!list_regular_files(dir, &names, error)) return false;
  names.erase(
      std::remove_if(names.begin(), names.end(),
                     [](const std::string &n) { return !is_mh_number(n); }),
      names.end());
  // The listing came in byte order, which puts "10" before "2".
  std::sort(names.begin(), names.end(), number_less);
  paths->clear();
  for (const std::string &name : names) paths->push_back(path_join(dir, name));
  return true;
}

FolderKind folder_kind(const std::string &dir) {
  if (is_dir(path_join(dir, "cur")) && is_dir(path_join(dir, "new")))
    return FolderKind::kMaildir;
  bool sequences = false, numeric = false, other = false;
  std::string error;
  // Only a guess: a folder that cannot be read passes as a plain directory,
  // and listing it then reports why.
  (void)each_entry(dir, &error, [&](const std::string &name, bool regular) {
    if (!regular) return;
    if (name == ".mh_sequences") {
      sequences = true;
    } else if (is_mh_number(name)) {
      numeric = true;
    } else if (name[0] != '.' && name[0] != ',' && name[0] != '#') {
      other = true;
    }
  });
  // Files "1" and ",2" make an MH folder; "1" and "notes.txt" do so only beside .mh_sequences. An
  // empty directory is plain.
  if (sequences || (numeric && !other)) return FolderKind::kMh;
  return FolderKind::kPlain;
}
