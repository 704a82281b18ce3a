// The brenvok program: start-up, the per-file loop of each mode, verdict
// lines and the exit status.
#ifndef BRENVOK_BRENVOK_DRIVER_H_
#define BRENVOK_BRENVOK_DRIVER_H_

// Exit statuses of the program.
enum {
  kExitJunk = 0,       // also: learned, -h, status report done
  kExitClean = 1,      // also: -E without a name
  kExitUncertain = 2,  // also: no message file
  kExitError = 127,
};

// Runs the program on its command line and returns its exit status.
int brenvok_main(int argc, char **argv);

#endif  // BRENVOK_BRENVOK_DRIVER_H_
