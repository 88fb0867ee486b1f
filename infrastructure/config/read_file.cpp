#include "infrastructure/config/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "infrastructure/config/echo.h"

namespace infrastructure::config {

namespace {

using util::errors::Error;
using util::errors::Result;

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

std::string limitText(std::size_t limit) {
  if (limit % (std::size_t{1} << 20) == 0) {
    return std::to_string(limit >> 20) + " MiB (" + std::to_string(limit) + " bytes)";
  }
  return std::to_string(limit) + " bytes";
}

// Closes the descriptor on every way out.
class fileCloser {
 public:
  explicit fileCloser(int fd) : fd_(fd) {}
  fileCloser(const fileCloser&) = delete;
  fileCloser& operator=(const fileCloser&) = delete;
  ~fileCloser() { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

Result<std::string> readRegularFile(const std::string& path, std::size_t limit) {
  const std::string shown = echoValue(path);
  // O_NONBLOCK: opening a named pipe with no writer would wait for one for
  // ever. The type is checked on the open descriptor, so that the file read is
  // the file checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error::New("open " + shown + ": " + std::strerror(errno));
  fileCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::New("open " + shown + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) {
    return Error::New("open " + shown + ": " + kindOf(st.st_mode) + ", not a regular file");
  }
  const std::string tooLarge =
      "read " + shown + ": the file is larger than the limit of " + limitText(limit);
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) {
    return Error::New(tooLarge);
  }

  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New("read " + shown + ": " + std::strerror(errno));
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (static_cast<std::size_t>(n) > limit - text.size()) return Error::New(tooLarge);
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace infrastructure::config
