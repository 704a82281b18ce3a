/*
 * Turns the result of opening a key-value store file into a StoreFailure, whose message names the
 * file, the engine's reason or both.
 */
#include "store/failure.h"

StoreFailure store_open_failure(int error, const std::string &what,
                                const std::string &why, bool creating) {
  switch (error) {
    case XFILTER_KVS_OPEN_OK:
      // The default code is kNone, so ok() is true and the message is empty.
      return {};
    case XFILTER_KVS_OPEN_MISSING:
      return {StoreError::kMissing, what + ": no such database"};
    case XFILTER_KVS_OPEN_BUSY:
      // What the lock wait saw: the lock taken all along.
      return {StoreError::kBusy, what + ": busy, try again (" +
                                     (why.empty() ? "lock failed" : why) + ")"};
    case XFILTER_KVS_OPEN_INTERRUPTED:
      return {StoreError::kInterrupted,
              what + ": interrupted while waiting for the lock"};
    case XFILTER_KVS_OPEN_DENIED:
      return {StoreError::kPermission, what + ": permission denied"};
    case XFILTER_KVS_OPEN_UNAVAILABLE:
      // Here why replaces the file name instead of following it.
      return {StoreError::kUnavailable,
              "the store cannot be reached: " + (why.empty() ? what : why)};
    case XFILTER_KVS_OPEN_BROKEN:
      return {StoreError::kBroken,
              what + ": broken database file; run \"brenvok-mail repair\""};
    // Errors without a case go on to the return below, where creating picks the code.
    default:
      break;
  }
  return {creating ? StoreError::kCannotCreate : StoreError::kIo,
          what + ": " + (why.empty() ? "cannot be opened" : why)};
}
