/*
 * Wraps the classifier's own status reader and writer, turning their result codes into a
 * StoreFailure or an error text that names the path.
 */
#include "store/status-file.h"

#include <glib.h>

#include <cerrno>
#include <cstdio>

#include "util/owned.h"

StoreFailure read_status_file(const std::string &path,
                              XFilterBayesLearnStatus *counters,
                              StatusUse use) {
  *counters = XFilterBayesLearnStatus{};
  std::string why;
  bool denied = false;
  switch (xfilter_bayes_load_status(path.c_str(), counters, &why, &denied)) {
    case XFILTER_BAYES_STATUS_NOT_COUNTERS:
      // The counters stand as loaded for a reader, while a caller about to replace the file gets
      // the failure below.
      if (use == StatusUse::kRead) return {};
      break;
    case XFILTER_BAYES_STATUS_UNREADABLE:
      break;
    default:
      return {};
  }
  return {denied ? StoreError::kPermission : StoreError::kIo,
          path + " cannot be read: " + why};
}

bool write_status_file(const std::string &path,
                       const XFilterBayesLearnStatus &counters,
                       std::string *error) {
  std::string tmp = path + ".tmp";
  // On failure this is the name of the call that failed, such as "fopen", and errno holds the
  // reason.
  const char *failed =
      xfilter_bayes_store_status(path.c_str(), tmp.c_str(), counters);
  if (failed == nullptr) return true;
  *error = path + ": " + failed + ": " + g_strerror(errno);
  return false;
}
