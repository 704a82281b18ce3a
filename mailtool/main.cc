/*
 * Hands the command line to brenvok_mail_main() and returns its exit status.
 */
#include "mailtool/mail-main.h"

int main(int argc, char **argv) { return brenvok_mail_main(argc, argv); }
