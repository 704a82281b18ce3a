// The turnstile in front of a data directory's database locks: the
// directory's own BSD lock. A writer holds it exclusively while it waits
// for the databases' locks, so that readers that come meanwhile wait
// behind it instead of keeping the shared locks taken one after another
// (many deliveries at once would otherwise shut a learner out for good);
// a reader passes it, taking it shared and letting it go at once, before
// it takes the databases' locks. Once a writer holds the databases, it lets
// the turnstile go.
#ifndef BRENVOK_KVS_TURNSTILE_H_
#define BRENVOK_KVS_TURNSTILE_H_

class Turnstile {
 public:
  Turnstile() = default;
  ~Turnstile() { leave(); }
  Turnstile(const Turnstile &) = delete;
  Turnstile &operator=(const Turnstile &) = delete;

  enum Result { kPassed, kBusy, kInterrupted };
  // Enters the turnstile of dir (NULL: the current directory) as a writer
  // (held until leave()) or a reader (let go at once), waiting at most until
  // deadline (g_get_monotonic_time() units; negative: no bound). A
  // directory that cannot be opened has no turnstile: kPassed, and the
  // opening of the databases reports what is wrong.
  Result enter(const char *dir, bool writer, long long deadline);
  // Lets the turnstile go; harmless when not held.
  void leave();

  // Whether a writer waits at the turnstile of dir now, for a reader that
  // keeps the databases open between its reads and should let them go.
  static bool writer_waiting(const char *dir);

 private:
  int fd_ = -1;
};

#endif  // BRENVOK_KVS_TURNSTILE_H_
