// Opening the token databases for a command: read only with a shared lock
// (filter, classify, explain, stats) or writable as brenvok opens them
// (learn), never waiting for a lock without bound.
#ifndef BRENVOK_MAIL_STORE_H_
#define BRENVOK_MAIL_STORE_H_

#include <string>

#include "filter/bayes-db.h"

enum class StoreAccess { kRead, kWrite };

// Holds the process-wide databases open while it lives.
class Store {
 public:
  Store() = default;
  ~Store() { close(); }
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;

  // Opens the databases in data_dir, waiting at most lock_timeout seconds for
  // their locks. Returns 0, or the exit status with *error saying why:
  // EX_TEMPFAIL when busy or interrupted, EX_NOINPUT when reading and there
  // are no databases, EX_IOERR when one is broken, EX_CANTCREAT when
  // writing and the directory or a file cannot be made.
  int open(const std::string &data_dir, StoreAccess access, double lock_timeout,
           std::string *error);
  // Closes the databases (also done when the object goes). Returns 0, or -1
  // when a close failed.
  int close();

  bool is_open() const { return open_; }
  // The learn counters read when the databases were opened, or as learning
  // changed them since.
  XFilterBayesLearnStatus status() const;

 private:
  bool open_ = false;
};

// Makes data_dir the mail library's settings directory, so that its
// temporary files go to data_dir/tmp as brenvok's do. Writing also creates
// data_dir; reading only adds a missing tmp to an existing data_dir.
void prepare_data_dir(const std::string &data_dir, StoreAccess access);

#endif  // BRENVOK_MAIL_STORE_H_
