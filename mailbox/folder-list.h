// The names of the messages in a Maildir, an MH folder or a plain
// directory, in the order they are read.
#ifndef BRENVOK_MAILBOX_FOLDER_LIST_H_
#define BRENVOK_MAILBOX_FOLDER_LIST_H_

#include <string>
#include <vector>

// `dir` joined with `name` by exactly one "/".
std::string path_join(const std::string &dir, const std::string &name);

// The entries of `dir` that do not start with "." and are regular files
// (after following symbolic links), sorted bytewise. False with *error set
// ("DIR: reason") when the directory cannot be read.
bool list_regular_files(const std::string &dir, std::vector<std::string> *names,
                        std::string *error);

// The part of a Maildir file name that stays when a mail reader changes the
// message's flags: everything before the first ":".
std::string maildir_unique_part(const std::string &name);
// True when the flags after ":2," hold T (trashed, awaiting deletion).
bool maildir_is_trashed(const std::string &name);

// A folder that could not be read: its path, and "PATH: reason".
struct FolderError {
  std::string path;
  std::string text;
};

// A Maildir's messages: new/ then cur/, each sorted by name, as paths below
// `dir`; trashed messages left out. A message listed in both (moved from
// new/ to cur/ between the two listings) is kept in cur/ only. A missing
// new/ or cur/ holds nothing; one that cannot be read is added to *errors.
std::vector<std::string> maildir_messages(const std::string &dir,
                                          std::vector<FolderError> *errors);

// True for an MH message name: digits only.
bool is_mh_number(const std::string &name);
// An MH folder's messages (numeric names) in numeric order, as paths below
// `dir`. False with *error set when the folder cannot be read.
bool mh_messages(const std::string &dir, std::vector<std::string> *paths,
                 std::string *error);

// What kind of folder `dir` is, for automatic detection: a Maildir has cur/
// and new/; an MH folder has .mh_sequences, or files that all carry numeric
// names (deleted messages, ",N" or "#N", aside); anything else is a plain
// directory.
enum class FolderKind { kMaildir, kMh, kPlain };
FolderKind folder_kind(const std::string &dir);

#endif  // BRENVOK_MAILBOX_FOLDER_LIST_H_
