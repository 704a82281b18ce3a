// What can go wrong with a store, in one vocabulary: every operation of the
// store library reports a StoreFailure, and each program turns its code into
// an exit status in one place.
#ifndef BRENVOK_STORE_FAILURE_H_
#define BRENVOK_STORE_FAILURE_H_

#include <string>

#include "kvs/kvs.h"

enum class StoreError {
  kNone = 0,
  kUsage,         // the request does not fit the store (load into one in use)
  kData,          // bad data: a dump, a message, or a store that disagrees
                  // with itself
  kMissing,       // no store to read, or no such file
  kCannotCreate,  // the data directory or a file cannot be made
  kBroken,        // a database file is broken
  kIo,            // reading or writing a file failed
  kPermission,    // the user may not read or write a file of the store, or
                  // its directory
  kBusy,          // another run held the lock past the timeout
  kInterrupted,   // a termination signal came while waiting
  kUnavailable,   // the server that holds the store cannot be reached, or
                  // refused or failed the request: try again later
  kConfig,        // store.conf is wrong, or names an engine this build
                  // does not have
  kNotHere,       // the operation is not one of the store's engine
};

struct [[nodiscard]] StoreFailure {
  StoreError code = StoreError::kNone;
  // For standard error, one or more lines; may be set with kNone too, for
  // what was done but is worth telling.
  std::string message;

  bool ok() const { return code == StoreError::kNone; }
};

inline StoreFailure store_failure(StoreError code, std::string message) {
  return StoreFailure{code, std::move(message)};
}

// The failure of opening a store file for which the key-value store gave
// error (an XFilterKVSOpenError), with what (the file) and why (the
// engine's words, may be empty) for the message. creating: the open would
// have created the file, so that a failure of no known kind is one of
// creating it.
StoreFailure store_open_failure(int error, const std::string &what,
                                const std::string &why, bool creating);

#endif  // BRENVOK_STORE_FAILURE_H_
