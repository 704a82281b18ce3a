/*
 * Passes the command line to brenvok_main() and returns its exit status.
 */
#include "src/driver.h"

int main(int argc, char **argv) { return brenvok_main(argc, argv); }
