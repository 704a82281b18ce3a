// The progress line of a long run over many messages: count, rate and time
// left, redrawn in place on standard error, and only when standard error is
// a terminal (never in logs or under a mail system).
#ifndef BRENVOK_MAIL_PROGRESS_H_
#define BRENVOK_MAIL_PROGRESS_H_

#include <glib.h>

class Progress {
 public:
  // Shown when wanted and standard error is a terminal.
  explicit Progress(bool wanted);
  ~Progress() { clear(); }
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  // count messages handled so far, fraction (0 to 1, or negative when not
  // known) of the whole run done; redraws at most a few times a second.
  void update(long count, double fraction);
  // Removes the line, so that other output starts on a clean line.
  void clear();

 private:
  bool shown_;
  bool drawn_ = false;
  gint64 start_;
  gint64 last_ = 0;
};

#endif  // BRENVOK_MAIL_PROGRESS_H_
