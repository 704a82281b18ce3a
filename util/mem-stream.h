// Streams over memory for the mail library's internal stages: a decoded
// body, the text of a part. They take no file, descriptor or inode, and
// cannot fail for want of a temporary directory or disk space.
#ifndef BRENVOK_UTIL_MEM_STREAM_H_
#define BRENVOK_UTIL_MEM_STREAM_H_

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

// Returns a new empty stream open for reading and writing like "w+b": what
// is written can be read back after a seek, and the stream grows as needed.
// It has no descriptor (fileno gives -1). NULL with errno set when memory
// runs out. Close it with fclose, which frees the memory.
FILE *mem_stream_new(void);
// The same, giving in *contents the memory behind the stream: all that was
// written, once the stream is flushed, for the stage that made the stream
// to read without stdio. It goes with fclose.
FILE *mem_stream_new_with_contents(const std::string **contents);

// Reads the lines of a text in memory as fgets() reads those of a stream.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  // Copies the next line, up to and with its LF but at most size - 1 bytes,
  // into buf and ends it with a NUL; false at the end of the text.
  // REQUIRES: size >= 2.
  bool next(char *buf, size_t size);

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

#endif  // BRENVOK_UTIL_MEM_STREAM_H_
