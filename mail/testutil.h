// Helpers for the mail library's tests: message files made from strings.
#ifndef BRENVOK_MAIL_TESTUTIL_H_
#define BRENVOK_MAIL_TESTUTIL_H_

#include <cstdio>
#include <string>

#include "util/lib-dirs.h"
#include "util/testutil.h"

// A message file in a fresh directory, holding text.
class MessageFile {
 public:
  explicit MessageFile(const std::string &text, const char *name = "msg.eml")
      : path_(dir_.file(name)) {
    FILE *fp = fopen(path_.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), fp);
    fclose(fp);
  }
  const std::string &path() const { return path_; }
  const ScopedTempDir &dir() const { return dir_; }

 private:
  ScopedTempDir dir_;
  std::string path_;
};

// The whole remaining content of a stream, which is closed.
inline std::string drain(FILE *fp) {
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) out.append(buf, n);
  fclose(fp);
  return out;
}

// Points the library's temporary files at a directory of the test's own.
class TempFilesEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    set_settings_dir(dir_.path().c_str());
    g_mkdir(dir_.file("tmp").c_str(), 0700);
  }

 private:
  ScopedTempDir dir_;
};

#endif  // BRENVOK_MAIL_TESTUTIL_H_
