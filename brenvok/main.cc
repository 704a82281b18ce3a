/*
 * Runs ensure_standard_fds first, then exits with the status of brenvok_main.
 */
#include "brenvok/driver.h"
#include "util/standard-fds.h"

int main(int argc, char **argv) {
  ensure_standard_fds();
  return brenvok_main(argc, argv);
}
