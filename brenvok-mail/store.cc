/*
 * Opens and closes the token databases for a command and turns the library's open results into
 * exit statuses with a sentence for the user. Store::open() registers the QDBM engine and prepares
 * the directory before it opens anything. open_ is set only on success, and it decides whether
 * close() has work to do.
 */
#include "brenvok-mail/store.h"

#include <sysexits.h>

#include "kvs/data-dir.h"
#include "kvs/kvs-qdbm.h"
#include "kvs/kvs.h"
#include "util/lib-dirs.h"

void prepare_data_dir(const std::string &data_dir, StoreAccess access) {
  if (access == StoreAccess::kWrite) {
    xfilter_utils_prepare_data_dir(data_dir.c_str());
    return;
  }
  set_settings_dir(data_dir.c_str());
  // Text extraction decodes bodies through temporary files in tmp; without
  // it a reader would see other tokens than brenvok does.
  if (is_directory(data_dir.c_str())) xfilter_utils_make_dir(get_temp_dir());
}

int Store::open(const std::string &data_dir, StoreAccess access,
                double lock_timeout, std::string *error) {
  // An open store stays as it is; the arguments are not looked at.
  if (open_) return 0;
  xfilter_kvs_qdbm_register();
  prepare_data_dir(data_dir, access);
  bool reading = access == StoreAccess::kRead;
  int result = xfilter_bayes_db_open(
      data_dir.c_str(), reading ? XFILTER_KVS_READ : XFILTER_KVS_WRITE,
      lock_timeout);
  switch (result) {
    case XFILTER_KVS_OPEN_OK:
      open_ = true;
      return 0;
    case XFILTER_KVS_OPEN_BUSY:
      *error = "the databases in " + data_dir + " are busy, try again later";
      return EX_TEMPFAIL;
    case XFILTER_KVS_OPEN_INTERRUPTED:
      *error = "interrupted while waiting for the databases in " + data_dir;
      return EX_TEMPFAIL;
    case XFILTER_KVS_OPEN_MISSING:
      *error = "no databases in " + data_dir +
               " (learn some messages first, or check --data-dir)";
      return EX_NOINPUT;
    case XFILTER_KVS_OPEN_BROKEN:
      *error = "a database in " + data_dir + " is broken";
      return EX_IOERR;
    default:
      *error = "cannot open the databases in " + data_dir;
      // Only a writer creates files, so only a writer reports that they could not be created.
      return reading ? EX_IOERR : EX_CANTCREAT;
  }
}

int Store::close() {
  if (!open_) return 0;
  // Cleared before the result is known, so the destructor does not close a second time after an
  // explicit close(), even a failed one.
  open_ = false;
  return xfilter_bayes_db_done();
}

XFilterBayesLearnStatus Store::status() const {
  XFilterBayesLearnStatus status = {};
  xfilter_bayes_get_learn_status(&status);
  return status;
}
