// Anonymous temporary files of the mail library, created in get_temp_dir().
// They cannot be opened by name by anyone else and vanish when closed or
// when the process ends. Hold a stream in a FilePtr (util/owned.h).
#ifndef BRENVOK_UTIL_TEMP_FILE_H_
#define BRENVOK_UTIL_TEMP_FILE_H_

#include <cstdio>

// Creates a new empty file named dir/prefix plus a unique suffix, readable by
// the owner only, and returns its name (g_free it); the caller removes the
// file. NULL with errno set when it cannot be created.
char *make_temp_name(const char *dir, const char *prefix);
// Returns a stream open for reading and writing ("w+b") on a new temporary
// file that has no name, or NULL when none can be created (perror "fdopen"
// when the stream cannot be attached). Close it with fclose.
FILE *my_tmpfile(void);

#endif  // BRENVOK_UTIL_TEMP_FILE_H_
