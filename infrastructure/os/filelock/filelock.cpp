/*
 * Takes exclusive locks with flock and remembers them for the whole process. TryLock hands the
 * path to one shared registry, which looks in its map, makes the folder if needed, opens and locks
 * the lock file, and only then stores the descriptor. The map refuses a path this process has
 * already locked; flock refuses a lock file that is locked through another open of it.
 */
#include "infrastructure/os/filelock/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "util/sync/sync.h"

namespace infrastructure::os::filelock {

using util::errors::Error;
using util::errors::Result;

namespace {

// The locks this process holds, by the path they were asked for, with the
// open descriptor of each lock file.
class registry {
 public:
  Result<void> tryLock(const std::string& path) QEL_REQUIRES(!mu_) {
    // Held from the lookup to the insertion, so two threads asking for one path cannot both find
    // it free.
    util::sync::MutexLock lock(&mu_);
    // Comes before flock, which would also refuse a second open of the file here, but with the
    // message that blames another command.
    if (held_.count(path) != 0) return Error::Newf("file %s is already locked", path);
    const std::string lockPath = path + ".lock";
    const std::filesystem::path dir = std::filesystem::path(lockPath).parent_path();
    if (!dir.empty()) {
      std::error_code ec;
      if (!std::filesystem::is_directory(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (ec) {
          return Error::Newf("cannot create the folder of %s: %s", lockPath, ec.message());
        }
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
      }
    }
    // O_CLOEXEC keeps the descriptor out of programs started by exec, which could otherwise hold
    // the lock after this process ends. O_NOFOLLOW makes the open fail when the lock file's name
    // is a symbolic link.
    const int fd =
        open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
    if (fd < 0) return Error::Newf("cannot open %s: %s", lockPath, std::strerror(errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved first, since close may change errno.
      const int err = errno;
      close(fd);
      if (err == EWOULDBLOCK) {
        return Error::Newf(
            "%s is locked and cannot be used. Make sure that no other active wallet command is "
            "using it.",
            path);
      }
      return Error::Newf("cannot lock %s: %s", lockPath, std::strerror(err));
    }
    held_.emplace(path, fd);
    return util::errors::Ok();
  }

 private:
  // Guards held_.
  util::sync::Mutex mu_;
  std::map<std::string, int> held_ QEL_GUARDED_BY(mu_);
};

registry& locks() {
  // Never destroyed: the descriptors, and so the locks, last until the
  // process ends.
  static auto* r = new registry();
  return *r;
}

}  // namespace

Result<void> TryLock(const std::string& path) { return locks().tryLock(path); }

}  // namespace infrastructure::os::filelock
