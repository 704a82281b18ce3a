#include "mailbox/message-source.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mailbox/folder-list.h"
#include "mailbox/from-line.h"
#include "mailbox/mbox-split.h"
#include "util/fd-io.h"

namespace {

std::string describe(const std::string &path, int err) {
  return path + ": " + strerror(err);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

enum class ReadResult { kOk, kGone, kError };

// Reads the regular file at `path` whole. kGone when it no longer exists or
// is no regular file (a mail reader moved it away, or a directory took its
// place); errno is set for kError.
ReadResult read_message_file(const std::string &path, std::string *bytes) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0)
    return errno == ENOENT ? ReadResult::kGone : ReadResult::kError;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return ReadResult::kError;
  if (!S_ISREG(st.st_mode)) return ReadResult::kGone;
  return fd_read_all(fd.get(), bytes, static_cast<size_t>(st.st_size))
             ? ReadResult::kOk
             : ReadResult::kError;
}

bool first_line_is_from_line(std::string_view data) {
  size_t eol = data.find('\n');
  return is_from_line(
      data.substr(0, eol == std::string_view::npos ? data.size() : eol + 1));
}

// One message held in memory.
class SingleSource : public MessageSource {
 public:
  SingleSource(std::string label, std::string bytes)
      : label_(std::move(label)), bytes_(std::move(bytes)) {}
  int next(SourceMessage *msg, std::string *) override {
    if (done_) return 0;
    done_ = true;
    msg->bytes = std::move(bytes_);
    msg->from_line.clear();
    msg->label = label_;
    return 1;
  }

 private:
  std::string label_;
  std::string bytes_;
  bool done_ = false;
};

// The messages of an mbox held in memory.
class MboxSource : public MessageSource {
 public:
  MboxSource(std::string path, std::string data)
      : path_(std::move(path)), data_(std::move(data)), splitter_(data_) {}
  MboxSource(const MboxSource &) = delete;  // the splitter points into the data
  MboxSource &operator=(const MboxSource &) = delete;

  int next(SourceMessage *msg, std::string *) override {
    MboxPiece piece;
    for (;;) {
      if (!splitter_.next(&piece)) return 0;
      bool first = pieces_++ == 0;
      if (!(first && is_folder_internal_data(piece.message))) break;
    }
    msg->bytes.assign(piece.message);
    msg->from_line.assign(piece.from_line);
    // A file that holds one message is named as a message file is.
    if (count_++ == 0) {
      MboxSplitter rest = splitter_;
      MboxPiece after;
      alone_ = !rest.next(&after);
    }
    msg->label = alone_ ? path_ : path_ + ":" + std::to_string(count_);
    return 1;
  }

 private:
  std::string path_;
  std::string data_;
  MboxSplitter splitter_;
  size_t pieces_ = 0;
  size_t count_ = 0;
  bool alone_ = false;  // the first message is the only one
};

// Standard input, read when the first message is asked for.
class StdinSource : public MessageSource {
 public:
  explicit StdinSource(SourceFormat format) : format_(format) {}
  int next(SourceMessage *msg, std::string *error) override {
    if (!read_) {
      read_ = true;
      std::string bytes;
      if (!fd_read_all(STDIN_FILENO, &bytes)) {
        *error = describe("-", errno);
        msg->label = "-";
        return -1;
      }
      // As a file is told apart, but nothing read is one empty message
      // (which no command takes for mail), not an empty mbox.
      bool mbox =
          format_ == SourceFormat::kMbox ||
          (format_ == SourceFormat::kAuto && first_line_is_from_line(bytes));
      if (mbox) {
        inner_ = std::make_unique<MboxSource>("-", std::move(bytes));
      } else {
        inner_ = std::make_unique<SingleSource>("-", std::move(bytes));
      }
    }
    return inner_ ? inner_->next(msg, error) : 0;
  }

 private:
  SourceFormat format_;
  bool read_ = false;
  std::unique_ptr<MessageSource> inner_;
};

// Message files read one by one from a list made when the source opened.
class FileListSource : public MessageSource {
 public:
  // only_mail: files that do not start like mail are skipped.
  FileListSource(std::vector<std::string> paths,
                 std::vector<FolderError> errors, std::string maildir,
                 bool only_mail = false)
      : paths_(std::move(paths)),
        errors_(std::move(errors)),
        maildir_(std::move(maildir)),
        only_mail_(only_mail) {
    if (!maildir_.empty()) listed_.insert(paths_.begin(), paths_.end());
  }

  int next(SourceMessage *msg, std::string *error) override {
    if (!errors_.empty()) {
      msg->bytes.clear();
      msg->from_line.clear();
      msg->label = errors_.front().path;
      *error = errors_.front().text;
      errors_.erase(errors_.begin());
      return -1;
    }
    while (index_ < paths_.size()) {
      std::string path = paths_[index_++];
      ReadResult r = read_message_file(path, &msg->bytes);
      if (r == ReadResult::kGone && !maildir_.empty()) {
        path = renamed(path);
        if (path.empty()) continue;
        r = read_message_file(path, &msg->bytes);
      }
      if (r == ReadResult::kGone) continue;
      msg->from_line.clear();
      msg->label = path;
      if (r == ReadResult::kError) {
        *error = describe(path, errno);
        msg->bytes.clear();
        return -1;
      }
      if (only_mail_ && !starts_like_mail(msg->bytes)) {
        skipped_++;
        continue;
      }
      return 1;
    }
    return 0;
  }
  long skipped() const override { return skipped_; }

 private:
  // The name a vanished Maildir message has now, if a mail reader only
  // changed its flags (or moved it from new/ to cur/) and it is not listed
  // to come anyway; "" when it is gone, trashed or still to come. The
  // Maildir is listed again at most once a second, so that a reader
  // expunging thousands of messages during the walk costs no more than that.
  std::string renamed(const std::string &old_path) {
    gint64 now = g_get_monotonic_time();
    if (!relisted_once_ || now - relisted_at_ >= G_USEC_PER_SEC) {
      std::vector<FolderError> errors;
      current_.clear();
      for (std::string &path : maildir_messages(maildir_, &errors))
        current_.emplace(maildir_unique_part(path.substr(path.rfind('/') + 1)),
                         std::move(path));
      relisted_once_ = true;
      relisted_at_ = now;
    }
    auto it = current_.find(
        maildir_unique_part(old_path.substr(old_path.rfind('/') + 1)));
    if (it == current_.end() || listed_.count(it->second) > 0) return "";
    listed_.insert(it->second);
    return it->second;
  }

  std::vector<std::string> paths_;
  std::vector<FolderError> errors_;
  std::string maildir_;  // the Maildir's path, or "" for other folders
  std::unordered_set<std::string> listed_;  // every path read or still to come
  std::unordered_map<std::string, std::string> current_;  // unique part -> path
  bool relisted_once_ = false;
  gint64 relisted_at_ = 0;
  size_t index_ = 0;
  bool only_mail_;
  long skipped_ = 0;
};

std::unique_ptr<MessageSource> open_folder(const std::string &path,
                                           SourceFormat format,
                                           std::string *error) {
  if (format == SourceFormat::kAuto) {
    switch (folder_kind(path)) {
      case FolderKind::kMaildir:
        format = SourceFormat::kMaildir;
        break;
      case FolderKind::kMh:
        format = SourceFormat::kMh;
        break;
      case FolderKind::kPlain:
        format = SourceFormat::kDir;
        break;
    }
  }
  std::vector<std::string> paths;
  std::vector<FolderError> errors;
  switch (format) {
    case SourceFormat::kMaildir: {
      // Reading the directory itself first tells a missing or unreadable
      // folder apart from an empty one.
      std::vector<std::string> names;
      if (!list_regular_files(path, &names, error)) return nullptr;
      paths = maildir_messages(path, &errors);
      return std::make_unique<FileListSource>(std::move(paths),
                                              std::move(errors), path);
    }
    case SourceFormat::kMh:
      if (!mh_messages(path, &paths, error)) return nullptr;
      break;
    case SourceFormat::kDir: {
      std::vector<std::string> names;
      if (!list_regular_files(path, &names, error)) return nullptr;
      for (const std::string &name : names)
        paths.push_back(path_join(path, name));
      return std::make_unique<FileListSource>(std::move(paths),
                                              std::move(errors), "", true);
    }
    default:
      *error = describe(path, EISDIR);
      return nullptr;
  }
  return std::make_unique<FileListSource>(std::move(paths), std::move(errors),
                                          "");
}

}  // namespace

bool starts_like_mail(std::string_view data) {
  if (data.substr(0, 5) == "From ") return true;
  size_t i = 0;
  // Field names of real mail are letters, digits and "-" (a few "_" or
  // "."), never the braces and quotes that JSON or other files begin with.
  while (i < data.size() && (g_ascii_isalnum(data[i]) || data[i] == '-' ||
                             data[i] == '_' || data[i] == '.'))
    i++;
  return i > 0 && i < data.size() && data[i] == ':';
}

bool source_format_from_name(const char *name, SourceFormat *format) {
  static const struct {
    const char *name;
    SourceFormat format;
  } kNames[] = {
      {"auto", SourceFormat::kAuto}, {"file", SourceFormat::kFile},
      {"mbox", SourceFormat::kMbox}, {"maildir", SourceFormat::kMaildir},
      {"mh", SourceFormat::kMh},     {"dir", SourceFormat::kDir},
  };
  if (name == nullptr) return false;
  for (const auto &n : kNames) {
    if (strcmp(name, n.name) == 0) {
      *format = n.format;
      return true;
    }
  }
  return false;
}

std::unique_ptr<MessageSource> message_source_open(const std::string &path,
                                                   SourceFormat format,
                                                   std::string *error) {
  if (path == "-") {
    if (format == SourceFormat::kMaildir || format == SourceFormat::kMh ||
        format == SourceFormat::kDir) {
      *error = "-: standard input is no folder";
      return nullptr;
    }
    return std::make_unique<StdinSource>(format);
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = describe(path, errno);
    return nullptr;
  }
  if (S_ISDIR(st.st_mode)) return open_folder(path, format, error);
  if (format == SourceFormat::kMaildir || format == SourceFormat::kMh ||
      format == SourceFormat::kDir) {
    *error = describe(path, ENOTDIR);
    return nullptr;
  }

  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    *error = describe(path, errno);
    return nullptr;
  }
  // Read whole, never mapped: a mail reader that expunges or compacts an
  // mbox cuts the file short in place, and a mapping of it would then end
  // the process with SIGBUS in the middle of learning.
  std::string bytes;
  size_t size = S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
  if (!fd_read_all(fd.get(), &bytes, size)) {
    *error = describe(path, errno);
    return nullptr;
  }
  if (format == SourceFormat::kMbox ||
      (format == SourceFormat::kAuto &&
       (bytes.empty() || first_line_is_from_line(bytes))))
    return std::make_unique<MboxSource>(path, std::move(bytes));
  return std::make_unique<SingleSource>(path, std::move(bytes));
}
