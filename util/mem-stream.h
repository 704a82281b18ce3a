// Streams over memory for the mail library's internal stages: a decoded
// body, the text of a part. They take no file, descriptor or inode, and
// cannot fail for want of a temporary directory or disk space.
#ifndef BRENVOK_UTIL_MEM_STREAM_H_
#define BRENVOK_UTIL_MEM_STREAM_H_

#include <cstdio>

// Returns a new empty stream open for reading and writing like "w+b": what
// is written can be read back after a seek, and the stream grows as needed.
// It has no descriptor (fileno gives -1). NULL with errno set when memory
// runs out. Close it with fclose, which frees the memory.
FILE *mem_stream_new(void);

#endif  // BRENVOK_UTIL_MEM_STREAM_H_
