/*
 * Creates a folder after its missing parents, recursing towards the root until it meets one that
 * exists.
 */
#include "util/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace util {

errors::Result<void> MakeFolders(const std::string& path, mode_t mode) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(path, ec)) return errors::Ok();
  const fs::path p(path);
  if (p.has_parent_path() && p.parent_path() != p) {
    QEL_RETURN_IF_ERROR(MakeFolders(p.parent_path().string(), mode));
  }
  // Another process may create the folder first, and for "a/b/" the recursion has already made
  // "a/b"; EEXIST on a folder is therefore success.
  if (::mkdir(path.c_str(), mode) != 0 && !(errno == EEXIST && fs::is_directory(path, ec))) {
    return errors::Error::New("mkdir " + path + ": " + std::strerror(errno));
  }
  return errors::Ok();
}

}  // namespace util
