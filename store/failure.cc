#include "store/failure.h"

StoreFailure store_open_failure(int error, const std::string &what,
                                const std::string &why, bool creating) {
  std::string because = why.empty() ? "" : " (" + why + ")";
  switch (error) {
    case XFILTER_KVS_OPEN_OK:
      return {};
    case XFILTER_KVS_OPEN_MISSING:
      return {StoreError::kMissing, what + ": no such database"};
    case XFILTER_KVS_OPEN_BUSY:
      return {StoreError::kBusy, what + ": busy, try again" + because};
    case XFILTER_KVS_OPEN_INTERRUPTED:
      return {StoreError::kInterrupted,
              what + ": interrupted while waiting for the lock"};
    case XFILTER_KVS_OPEN_BROKEN:
      return {StoreError::kBroken,
              what + ": broken database file; run \"brenvok-mail repair\""};
    default:
      break;
  }
  return {creating ? StoreError::kCannotCreate : StoreError::kIo,
          what + ": " + (why.empty() ? "cannot be opened" : why)};
}
