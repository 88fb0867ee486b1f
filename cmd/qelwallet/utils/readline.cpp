/*
 * Reads lines one byte at a time and trims them, and wraps standard input in a stream that never
 * reads ahead. ReadLine takes characters from the stream it is given; with Stdin() each one costs
 * a read call in fdReader.
 */
#include "cmd/qelwallet/utils/readline.h"

#include <unistd.h>

#include <cerrno>
#include <streambuf>
#include <string_view>

namespace cmd::qelwallet::utils {

using util::errors::Error;
using util::errors::Result;

namespace {

// An unbuffered reader of a file descriptor: its one-byte buffer never holds
// more than the byte about to be taken.
class fdReader : public std::streambuf {
 public:
  explicit fdReader(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override {
    while (true) {
      const ssize_t n = read(fd_, &byte_, 1);
      if (n == 1) {
        setg(&byte_, &byte_, &byte_ + 1);
        return traits_type::to_int_type(byte_);
      }
      // A signal that interrupts the wait is not the end of the input, so the read is tried again.
      if (n < 0 && errno == EINTR) continue;
      return traits_type::eof();
    }
  }

 private:
  int fd_;
  char byte_ = 0;
};

constexpr std::string_view kSpace = " \t\n\v\f\r";

}  // namespace

const Error& ErrEndOfInput() {
  static const Error err = Error::New("the input ended before a line feed");
  return err;
}

Result<std::string> ReadLine(std::istream& reader) {
  std::string line;
  while (true) {
    const auto c = reader.get();
    if (c == std::istream::traits_type::eof()) {
      if (reader.bad()) return Error::New("cannot read the input");
      return ErrEndOfInput();
    }
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  const auto first = line.find_first_not_of(kSpace);
  // A blank line is a valid empty answer; npos as the start would make substr throw.
  if (first == std::string::npos) return std::string();
  const auto last = line.find_last_not_of(kSpace);
  // For "  word one  " first is 2 and last is 9, so 8 characters are kept.
  return line.substr(first, last - first + 1);
}

std::istream& Stdin() {
  static fdReader buffer(STDIN_FILENO);
  static std::istream stream(&buffer);
  return stream;
}

}  // namespace cmd::qelwallet::utils
