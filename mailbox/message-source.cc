#include "mailbox/message-source.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// One message: a whole file, or standard input.
class SingleMessage : public MessageSource {
 public:
  SingleMessage(std::string path) : path_(std::move(path)) {}
  int next(SourceMessage *msg, std::string *error) override {
    if (done_) return 0;
    done_ = true;
    msg->from_line.clear();
    msg->label = path_;
    msg->bytes.clear();
    if (path_ == "-") {
      char buf[65536];
      for (;;) {
        ssize_t n = read(0, buf, sizeof(buf));
        if (n == 0) break;
        if (n < 0) {
          if (errno == EINTR) continue;
          *error = std::string("-: ") + strerror(errno);
          return -1;
        }
        msg->bytes.append(buf, n);
      }
      return 1;
    }
    gchar *data = nullptr;
    gsize size = 0;
    GError *err = nullptr;
    if (!g_file_get_contents(path_.c_str(), &data, &size, &err)) {
      *error = err->message;
      g_error_free(err);
      return -1;
    }
    msg->bytes.assign(data, size);
    g_free(data);
    return 1;
  }

 private:
  std::string path_;
  bool done_ = false;
};

}  // namespace

bool source_format_from_name(const char *name, SourceFormat *format) {
  static const struct {
    const char *name;
    SourceFormat format;
  } kNames[] = {{"file", SourceFormat::kFile}, {"mbox", SourceFormat::kMbox},
                {"maildir", SourceFormat::kMaildir}, {"mh", SourceFormat::kMh},
                {"dir", SourceFormat::kDir}};
  for (const auto &n : kNames)
    if (name != nullptr && strcmp(name, n.name) == 0) {
      *format = n.format;
      return true;
    }
  return false;
}

std::unique_ptr<MessageSource> message_source_open(const std::string &path,
                                                   SourceFormat format,
                                                   std::string *error) {
  if (format != SourceFormat::kAuto && format != SourceFormat::kFile) {
    *error = path + ": this source format is not supported yet";
    return nullptr;
  }
  if (path != "-" && !g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) {
    *error = path + ": " + strerror(ENOENT);
    return nullptr;
  }
  return std::make_unique<SingleMessage>(path);
}
