// A scratch directory for the mailbox tests, removed with all it holds.
#ifndef BRENVOK_MAILBOX_MAILBOX_TESTUTIL_H_
#define BRENVOK_MAILBOX_MAILBOX_TESTUTIL_H_

#include <ftw.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "util/owned.h"

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = testing::TempDir() + "/mailbox-test-XXXXXX";
    path_ = g_mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    nftw(
        path_.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) {
          return remove(p);
        },
        16, FTW_DEPTH | FTW_PHYS);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &rel) const {
    return path_ + "/" + rel;
  }

  // Creates the directory `rel` and its parents.
  void mkdir(const std::string &rel) const {
    g_mkdir_with_parents((*this / rel).c_str(), 0700);
  }
  // Writes `bytes` to the file `rel`, creating its directory.
  void write(const std::string &rel, const std::string &bytes) const {
    std::string p = *this / rel;
    GCharPtr dir(g_path_get_dirname(p.c_str()));
    g_mkdir_with_parents(dir.get(), 0700);
    ASSERT_TRUE(
        g_file_set_contents(p.c_str(), bytes.data(), bytes.size(), nullptr))
        << p;
  }

 private:
  std::string path_;
};

#endif  // BRENVOK_MAILBOX_MAILBOX_TESTUTIL_H_
