// The brenvok-mail program: global options, then one command from the
// command table with its own options and sources.
#ifndef BRENVOK_MAIL_MAIL_MAIN_H_
#define BRENVOK_MAIL_MAIL_MAIN_H_

// Runs the program on its command line and returns its exit status (from
// <sysexits.h>; never 127).
int brenvok_mail_main(int argc, char **argv);

#endif  // BRENVOK_MAIL_MAIL_MAIN_H_
