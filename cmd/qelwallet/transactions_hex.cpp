/*
 * Converts lists of serialized transactions to one hexadecimal text and back, and loads such text
 * from an option or a file. readTransactions ties the steps together: it checks that exactly one
 * source is given, reads and trims the file if that is the source, and decodes the text. Reading
 * is bounded for every kind of file, and the decoded bytes are not interpreted as transactions
 * here.
 */
#include "cmd/qelwallet/transactions_hex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/hex/hex.h"

namespace cmd::qelwallet {

using util::errors::Error;
using util::errors::Result;

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// The error number is a parameter so that callers read errno right at the failing call, before
// formatting or closing the descriptor can change it.
Error systemError(const char* what, const std::string& path, int err) {
  return Error::Newf("%s %s: %s", what, path, std::strerror(err));
}

Error tooLarge(const std::string& path) {
  return Error::Newf("transaction file %s is larger than %d bytes", path, kMaxTransactionFileBytes);
}

// What reading a file found: its text, or that it is too large.
struct fileText {
  std::string text;
  bool tooLarge = false;
};

// Closes the descriptor on every way out of readBounded. Copying is disabled because two owners
// would close the same descriptor twice.
class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

Result<fileText> readBounded(const std::string& path) {
  // Opened without waiting, so that a FIFO without a writer reads as empty
  // instead of holding the command; reads wait as usual.
  fdCloser fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) return systemError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return systemError("stat", path, errno);
  // Only a regular file states its size up front, so it can be refused unread. Pipes, and files
  // that grow meanwhile, are caught by the bound in the loop.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxTransactionFileBytes) {
    return fileText{{}, true};
  }
  // Without clearing the flag, reading a pipe whose writer is slow would fail with EAGAIN instead
  // of waiting.
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return systemError("fcntl", path, errno);
  }
  std::string text;
  std::size_t have = 0;
  while (true) {
    // The buffer starts at 1,048,576 bytes and then grows to twice what has been read, up to one
    // byte more than the limit.
    if (text.size() - have < 65536) {
      text.resize(std::min(kMaxTransactionFileBytes + 1, std::max<std::size_t>(have * 2, 1 << 20)));
    }
    // That extra byte tells the cases apart: a file of exactly 200,000,000 bytes leaves it free
    // and reaches the end, while a longer one fills the buffer.
    if (have == text.size()) return fileText{{}, true};
    const ssize_t n = ::read(fd.Get(), text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read", path, errno);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  text.resize(have);
  return fileText{std::move(text), false};
}

}  // namespace

std::string encodeTransactionsToHex(const std::vector<std::vector<std::uint8_t>>& transactions) {
  std::string text;
  for (std::size_t i = 0; i < transactions.size(); ++i) {
    if (i > 0) text.push_back('_');
    text += util::hex::Encode(transactions[i]);
  }
  return text;
}

// For "ab_cd" the first round decodes "ab" and drops it with its separator; the second finds no
// separator, decodes the rest and stops. A trailing "_" therefore adds an empty transaction.
Result<std::vector<std::vector<std::uint8_t>>> decodeTransactionsFromHex(std::string_view text) {
  std::vector<std::vector<std::uint8_t>> transactions;
  while (true) {
    const auto separator = text.find('_');
    QEL_ASSIGN_OR_RETURN(auto bytes, util::hex::Decode(text.substr(0, separator)));
    transactions.push_back(std::move(bytes));
    if (separator == std::string_view::npos) break;
    text.remove_prefix(separator + 1);
  }
  return transactions;
}

Result<void> checkTransactionOptions(const std::string& transaction,
                                     const std::string& transactionFile) {
  if (transaction.empty() && transactionFile.empty()) {
    return Error::New("Either --transaction or --transaction-file is required");
  }
  if (!transaction.empty() && !transactionFile.empty()) {
    return Error::New(
        "Both --transaction and --transaction-file cannot be passed at the same time");
  }
  return util::errors::Ok();
}

Result<std::string> readTransactionFile(const std::string& path) {
  auto read = readBounded(path);
  if (!read) return read.error().Wrapf("Could not read hex from %s", path);
  if (read->tooLarge) return tooLarge(path);
  std::string* text = &read->text;
  const auto first = text->find_first_not_of(kSpace);
  if (first == std::string::npos) return std::string();
  const auto last = text->find_last_not_of(kSpace);
  // The tail goes first, since erasing the front would shift the position held in last.
  text->erase(last + 1);
  text->erase(0, first);
  // Moved explicitly because the text is reached through a pointer, and returning it plainly would
  // copy the whole file.
  return std::move(*text);
}

Result<std::vector<std::vector<std::uint8_t>>> readTransactions(
    const std::string& transaction, const std::string& transactionFile) {
  QEL_RETURN_IF_ERROR(checkTransactionOptions(transaction, transactionFile));
  if (transactionFile.empty()) return decodeTransactionsFromHex(transaction);
  QEL_ASSIGN_OR_RETURN(const std::string text, readTransactionFile(transactionFile));
  return decodeTransactionsFromHex(text);
}

}  // namespace cmd::qelwallet
