// The mail library's directories: the program directory, the settings
// directory and the temporary directory below it. Each is computed once and
// owned by the module until the process ends or lib_dirs_reset(); callers
// must not free them.
#ifndef BRENVOK_UTIL_LIB_DIRS_H_
#define BRENVOK_UTIL_LIB_DIRS_H_

// Determines the program directory (that of the running executable, else the
// current directory). The current directory is never changed: message paths
// named relative to it must keep working.
void init_program_dir(void);
// Returns the program directory, determining it first when needed.
const char *get_program_dir(void);

// Sets the settings directory: an absolute path is copied, a relative one is
// taken below the program directory, NULL restores the default (<user data
// dir>/Marlwick). The temporary directory follows only while nothing has
// asked for it yet: see get_temp_dir().
void set_settings_dir(const char *path);
// Returns the settings directory.
const char *get_settings_dir(void);
// Returns the user data directory: $XDG_DATA_HOME when it is an absolute
// path, else ~/.local/share (a relative or empty XDG_DATA_HOME is ignored).
const char *get_user_data_dir(void);
// Returns the user's home directory: $HOME when it is set and not empty,
// else what the system names, else "/".
const char *get_user_home_dir(void);
// Returns <settings dir>/tmp. It is fixed the first time it is asked for: a
// later set_settings_dir() does not move it, so temporary files never change
// place during a run.
const char *get_temp_dir(void);

// Makes path the settings directory (as set_settings_dir()) and creates the
// temporary directory, with mode 0700, when it is not a directory yet; its
// parent must exist. Returns 0 when the temporary directory exists
// afterwards, -1 otherwise. REQUIRES: path != NULL.
int use_settings_dir(const char *path);

// Forgets every computed directory, as at the start of the process: for a
// test, or a program that serves another user's data.
void lib_dirs_reset(void);

// True when path names an existing directory; false for NULL.
bool is_directory(const char *path);
// Renames from to to, replacing an existing file. Returns 0, or -1 with errno.
int rename_file(const char *from, const char *to);

#endif  // BRENVOK_UTIL_LIB_DIRS_H_
