// Entry points shared by the fuzzers and the regression test that replays
// the inputs they found: each takes arbitrary bytes and must neither crash
// nor leak, whatever they hold.
#ifndef BRENVOK_FUZZ_TARGETS_H_
#define BRENVOK_FUZZ_TARGETS_H_

#include <cstddef>
#include <cstdint>

// Points temporary files at a private directory; call once first.
void fuzz_init(void);

// The bytes as a message file through text-content, wordsep and ngram.
int fuzz_message(const uint8_t *data, size_t size);
// The bytes as an HTML body in UTF-8 and in ISO-8859-1.
int fuzz_html(const uint8_t *data, size_t size);
// The bytes as a header value: encoded words and MIME parameters.
int fuzz_header(const uint8_t *data, size_t size);
// The bytes as text for the word splitter, in all three modes.
int fuzz_wordsep(const uint8_t *data, size_t size);
// The bytes as an mbox: aborts unless the messages, their From_ lines and
// the separator lines between them add up to the input exactly.
int fuzz_mbox(const uint8_t *data, size_t size);

#endif  // BRENVOK_FUZZ_TARGETS_H_
