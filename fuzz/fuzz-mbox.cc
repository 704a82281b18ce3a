// libFuzzer entry for fuzz_mbox().
#include "fuzz/targets.h"

// Prepares the process once, then passes each input to the mailbox splitting checks.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz_mbox(data, size);
}
