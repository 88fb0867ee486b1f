/*
 * Guards the node's database folder with a small version file and opens or deletes the database in
 * it. openDB derives the folder from the configuration and has checkDatabaseVersion read and parse
 * the version before LevelDB is opened. When the file is missing, the folder is made if needed and
 * the current version is written; unreadable content or a different version stops the opening.
 * removeDatabase deletes the whole folder, version file included, so the next openDB starts
 * afresh.
 */
#include "app/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "app/log.h"
#include "infrastructure/db/database/ldb/leveldb.h"
#include "util/folders.h"

namespace app {

namespace fs = std::filesystem;
using util::errors::Error;
using util::errors::Result;

namespace {

// The longest content read from a version file. Any valid version is far
// shorter; a longer file cannot parse, and reading all of a huge file only
// to refuse it would cost the start its memory.
constexpr std::size_t kMaxVersionFileBytes = 64;

// The error number is a parameter so that a caller can save errno before cleanup calls overwrite
// it.
std::string systemError(const std::string& what, int err) {
  return util::errors::Sprintf("%s: %s", what, std::strerror(err));
}

// The content as a quoted text whose every byte is printable.
std::string quoted(const std::string& content) {
  std::string out = "\"";
  for (const char c : content) {
    // Where char is signed, byte 0xff would otherwise widen to ffffffff in the hexadecimal form
    // below instead of ff.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b >= 0x7f) {
      out += util::errors::Sprintf("\\x%02x", static_cast<unsigned>(b));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A signed decimal number and nothing else: an optional sign, then digits.
Result<long long> parseVersion(const std::string& content, bool truncated) {
  const auto invalid = [&] {
    return Error::Newf("cannot parse the database version %s%s: invalid syntax", quoted(content),
                       truncated ? "..." : "");
  };
  // The 64 bytes kept could all be digits, so cut content is refused before they are looked at.
  if (truncated) return invalid();
  const char* begin = content.data();
  const char* end = content.data() + content.size();
  const bool negative = begin != end && *begin == '-';
  if (begin != end && (*begin == '+' || *begin == '-')) ++begin;
  // Empty content and a lone sign both end here.
  if (begin == end) return invalid();
  // Every character is checked first, so "1\n" is a syntax error and only the range can still fail
  // in from_chars.
  for (const char* p = begin; p != end; ++p) {
    if (*p < '0' || *p > '9') return invalid();
  }
  unsigned long long magnitude = 0;
  const auto [stop, ec] = std::from_chars(begin, end, magnitude);
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  // The negative side reaches one further: 9223372036854775808 is accepted after a minus sign, but
  // without one the limit is 9223372036854775807.
  if (ec != std::errc() || stop != end || magnitude > kMax + (negative ? 1 : 0)) {
    return Error::Newf("cannot parse the database version %s: value out of range", quoted(content));
  }
  if (!negative) return static_cast<long long>(magnitude);
  // The lowest value is returned directly, because its magnitude has no positive long long to
  // negate.
  return magnitude == kMax + 1 ? std::numeric_limits<long long>::min()
                               : -static_cast<long long>(magnitude);
}

// Reads at most kMaxVersionFileBytes + 1 bytes of `path`. A missing file is
// nullopt. The open does not wait on a FIFO put in the file's place, and
// anything but a regular file is refused.
Result<std::optional<std::string>> readVersionFile(const std::string& path, bool& truncated) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error::New(systemError("cannot open " + path, errno));
  }
  // Closes the descriptor on every return from here on.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::New(systemError("cannot read " + path, errno));
  if (!S_ISREG(st.st_mode)) return Error::Newf("cannot read %s: not a regular file", path);
  std::string content;
  char buf[kMaxVersionFileBytes + 1];
  while (content.size() <= kMaxVersionFileBytes) {
    // The buffer holds 65 bytes and the loop runs while at most 64 are read, so at least one byte
    // is requested and a result of 0 means end of file.
    const ssize_t n = ::read(fd, buf, sizeof buf - content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(systemError("cannot read " + path, errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  // A 65th byte proves the file too long; exactly 64 bytes are not cut.
  truncated = content.size() > kMaxVersionFileBytes;
  if (truncated) content.resize(kMaxVersionFileBytes);
  return std::optional<std::string>(std::move(content));
}

Result<void> writeAll(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(systemError("cannot write " + path, errno));
    }
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return util::errors::Ok();
}

}  // namespace

std::string databasePath(const infrastructure::config::Config& cfg) {
  return (fs::path(cfg.Flags->AppDir) / kDatabaseDirectoryName).string();
}

// Writes a temporary file, flushes it and then renames it, so an interrupted run does not leave a
// half-written version under the final name.
Result<void> createDatabaseVersionFile(const std::string& dbPath,
                                       const std::string& versionFileName) {
  QEL_RETURN_IF_ERROR(util::MakeFolders(dbPath, 0700));

  const std::string temp = versionFileName + ".new";
  // O_TRUNC clears a leftover from an interrupted run, and O_NOFOLLOW makes the open fail if the
  // name is a symbolic link.
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return Error::New(systemError("cannot create " + temp, errno));
  auto written = writeAll(fd, temp, std::to_string(kCurrentDatabaseVersion));
  if (written && ::fsync(fd) != 0) written = Error::New(systemError("cannot flush " + temp, errno));
  // The close runs even after a failed write or flush, and the first error is the one kept.
  if (::close(fd) != 0 && written) written = Error::New(systemError("cannot close " + temp, errno));
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::rename(temp.c_str(), versionFileName.c_str()) != 0) {
    // Saved first, since unlink may change errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return Error::New(systemError("cannot rename " + temp + " to " + versionFileName, err));
  }
  // The rename reaches the disk with the folder's entry.
  const int dir = ::open(dbPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened is no error: the version file already has its final name.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return util::errors::Ok();
}

Result<void> checkDatabaseVersion(const std::string& dbPath) {
  const std::string versionFileName = dbPath + "/" + kDatabaseVersionFileName;
  bool truncated = false;
  QEL_ASSIGN_OR_RETURN(std::optional<std::string> content,
                       readVersionFile(versionFileName, truncated));
  if (!content) return createDatabaseVersionFile(dbPath, versionFileName);
  QEL_ASSIGN_OR_RETURN(const long long version, parseVersion(*content, truncated));
  // Older and newer versions are refused alike; nothing is converted.
  if (version != kCurrentDatabaseVersion) {
    return Error::Newf("Invalid database version %d. Expected version: %d", version,
                       kCurrentDatabaseVersion);
  }
  return util::errors::Ok();
}

Result<std::shared_ptr<infrastructure::db::database::Database>> openDB(
    const infrastructure::config::Config& cfg) {
  const std::string path = databasePath(cfg);
  // Comes first, so LevelDB does not touch a folder whose version is refused.
  QEL_RETURN_IF_ERROR(checkDatabaseVersion(path));
  Log().Infof("Loading database from '%s'", path);
  QEL_ASSIGN_OR_RETURN(auto db,
                       infrastructure::db::database::ldb::NewLevelDB(path, kDatabaseCacheSizeMiB));
  return std::shared_ptr<infrastructure::db::database::Database>(std::move(db));
}

Result<void> removeDatabase(const infrastructure::config::Config& cfg) {
  const std::string path = databasePath(cfg);
  std::error_code ec;
  // A folder that does not exist is no error. Call this only while the database is closed, since
  // its files are deleted.
  fs::remove_all(path, ec);
  if (ec) return Error::Newf("cannot remove %s: %s", path, ec.message());
  return util::errors::Ok();
}

}  // namespace app
