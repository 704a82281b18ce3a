// A message held in memory, given to the filter chain as the file it reads:
// the chain opens messages by name, so the bytes go to an unnamed file in
// memory (a named one in the temporary directory where that is not
// possible), reused from message to message.
#ifndef BRENVOK_MAIL_MESSAGE_FILE_H_
#define BRENVOK_MAIL_MESSAGE_FILE_H_

#include <string>
#include <string_view>

class MessageFile {
 public:
  MessageFile() = default;
  ~MessageFile();
  MessageFile(const MessageFile &) = delete;
  MessageFile &operator=(const MessageFile &) = delete;

  // Replaces the file's content with bytes. Returns false with *error set
  // when it cannot be written.
  bool set(std::string_view bytes, std::string *error);
  // The name the chain opens; valid after a successful set().
  const char *path() const { return path_.c_str(); }

 private:
  bool create(std::string *error);

  int fd_ = -1;
  std::string path_;
  bool named_ = false;  // path_ is a real file to remove at the end
  size_t size_ = 0;     // bytes in the file
};

#endif  // BRENVOK_MAIL_MESSAGE_FILE_H_
