#include "store/status-file.h"

#include <glib.h>

#include <cerrno>
#include <cstdio>

#include "util/owned.h"

bool read_status_file(const std::string &path,
                      XFilterBayesLearnStatus *counters, std::string *error) {
  *counters = XFilterBayesLearnStatus{};
  FilePtr fp{fopen(path.c_str(), "rb")};
  if (fp == nullptr) {
    if (errno == ENOENT) return true;
    *error = path + ": fopen: " + g_strerror(errno);
    return false;
  }
  bool ok = xfilter_bayes_read_status(fp.get(), counters);
  if (!ok) *error = path + ": read: " + g_strerror(errno);
  return ok;
}

bool write_status_file(const std::string &path,
                       const XFilterBayesLearnStatus &counters,
                       std::string *error) {
  std::string tmp = path + ".tmp";
  const char *failed =
      xfilter_bayes_store_status(path.c_str(), tmp.c_str(), counters);
  if (failed == nullptr) return true;
  *error = path + ": " + failed + ": " + g_strerror(errno);
  return false;
}
