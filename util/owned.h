// Owning pointers for the resources of the C library and GLib that the
// libraries hold: a stream is closed and a GLib string freed when its owner
// goes, so a function with an early return never needs a list of frees. The
// records of this project declare theirs beside their _free functions.
#ifndef BRENVOK_UTIL_OWNED_H_
#define BRENVOK_UTIL_OWNED_H_

#include <glib.h>

#include <cstdio>
#include <memory>

// A stream from fopen, fdopen or my_tmpfile(); fclose'd when it goes. Use
// release() and fclose() where the result of the close matters.
struct FileClose {
  void operator()(FILE *fp) const { fclose(fp); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

// A string allocated by GLib; g_free'd when it goes.
struct GFreeDeleter {
  void operator()(void *p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

#endif  // BRENVOK_UTIL_OWNED_H_
