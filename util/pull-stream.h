// Read-only streams whose bytes are made as they are read: a stage of the
// mail library (a decoded body, the text of a part) hands its output to
// the next one piece by piece instead of holding all of it. The stream owns
// its producer.
#ifndef BRENVOK_UTIL_PULL_STREAM_H_
#define BRENVOK_UTIL_PULL_STREAM_H_

#include <cstdio>
#include <memory>
#include <string>

// What makes the bytes of a pull stream.
class PullProducer {
 public:
  virtual ~PullProducer() = default;
  // Appends the next bytes to *out and returns true, or returns false,
  // appending nothing, at the end. An end that came from a failure also
  // sets *failed: a stream's reader then sees a read error.
  virtual bool more(std::string *out, bool *failed) = 0;
};

// Returns a new stream open for reading ("rb") over what producer makes, or
// NULL with errno set when memory runs out. The producer is first asked
// when the stream is first read; it goes with fclose.
// REQUIRES: producer != NULL.
FILE *pull_stream_new(std::unique_ptr<PullProducer> producer);

#endif  // BRENVOK_UTIL_PULL_STREAM_H_
