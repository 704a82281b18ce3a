// What code conversion needs of its Japanese paths beyond the converters
// declared in code-conv.h.
#ifndef BRENVOK_CHARSET_CODE_CONV_JA_H_
#define BRENVOK_CHARSET_CODE_CONV_JA_H_

// Closes the kept Shift_JIS and EUC-JP descriptors; the next conversion
// opens them again. Called by conv_reset().
void conv_japanese_reset(void);

#endif  // BRENVOK_CHARSET_CODE_CONV_JA_H_
