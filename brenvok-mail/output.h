// The end of a command's standard output: written whole, its reader gone
// (head, a pager that quit), or a write error.
#ifndef BRENVOK_MAIL_OUTPUT_H_
#define BRENVOK_MAIL_OUTPUT_H_

// The exit status of a command whose standard output nobody reads any more:
// 128 + SIGPIPE, what a shell reports for a program a broken pipe ended,
// with nothing said on standard error.
inline constexpr int kReaderGone = 141;

// True when standard output is a pipe or socket whose reader went away.
bool stdout_reader_gone();

// Flushes standard output. Returns 0 when all of it was written,
// kReaderGone when its reader went away, else EX_IOERR (for the caller to
// say so).
int finish_stdout();

#endif  // BRENVOK_MAIL_OUTPUT_H_
