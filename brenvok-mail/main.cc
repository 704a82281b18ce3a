/*
 * Calls ensure_standard_fds() before anything else, then exits with brenvok_mail_main()'s status.
 */
#include "brenvok-mail/mail-main.h"
#include "util/standard-fds.h"

int main(int argc, char **argv) {
  ensure_standard_fds();
  return brenvok_mail_main(argc, argv);
}
