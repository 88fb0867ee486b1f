// A child for the keys file's process tests. Modes:
//   keys_test_helper create PATH      a new wallet of one mnemonic, the
//                                     password asked twice on stdin; saved
//   keys_test_helper import PATH      the same from a mnemonic read on stdin
//   keys_test_helper lock PATH        takes the file's lock and holds it
//   keys_test_helper save-loop PATH   saves the file over and over, its
//                                     document long and short in turns
//   keys_test_helper save-long PATH   saves the file made much longer once
// Prints one line saying what happened; errors go to stderr, exit code 1.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/qelwallet/keys/keys.h"
#include "domain/dagconfig/params.h"

namespace {

namespace keys = cmd::qelwallet::keys;

int fail(const util::errors::Error& e) {
  std::fprintf(stderr, "%s\n", e.Message().c_str());
  return 1;
}

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

int create(const std::string& path, bool import) {
  const auto& params = domain::dagconfig::SimnetParams();
  auto made = import ? keys::ImportMnemonics(params, 1, "", false)
                     : keys::CreateMnemonics(params, 1, "", false);
  if (!made) return fail(made.error());
  auto file = keys::File::New(made->encrypted, made->publicKeys, 1, 0, false);
  if (auto set = file.SetPath(params, path, true); !set) return fail(set.error());
  if (auto saved = file.Save(); !saved) return fail(saved.error());
  std::printf("saved %s\n", made->publicKeys.at(0).c_str());
  std::fflush(stdout);
  return 0;
}

int lock(const std::string& path) {
  keys::File file;
  if (auto set = file.SetPath(domain::dagconfig::SimnetParams(), path, true); !set) {
    return fail(set.error());
  }
  if (auto locked = file.TryLock(); !locked) return fail(locked.error());
  say("locked");
  while (true) pause();
}

int saveLoop(const std::string& path) {
  auto file = keys::ReadKeysFile(domain::dagconfig::SimnetParams(), path);
  if (!file) return fail(file.error());
  // Whichever of the two documents an earlier, killed loop left behind.
  if (file->ExtendedPublicKeys.empty()) return 2;
  const std::vector<std::string> shortKeys = {file->ExtendedPublicKeys.front()};
  auto longKeys = shortKeys;
  longKeys.resize(201, std::string(111, 'k'));
  for (unsigned i = 0;; ++i) {
    file->ExtendedPublicKeys = i % 2 == 0 ? longKeys : shortKeys;
    if (auto saved = file->Save(); !saved) return fail(saved.error());
    if (i == 1) say("saving");
  }
}

int saveLong(const std::string& path) {
  // Past a file size limit the write fails with EFBIG instead of a signal.
  signal(SIGXFSZ, SIG_IGN);
  auto file = keys::ReadKeysFile(domain::dagconfig::SimnetParams(), path);
  if (!file) return fail(file.error());
  file->ExtendedPublicKeys.resize(file->ExtendedPublicKeys.size() + 1000, std::string(111, 'k'));
  if (auto saved = file->Save(); !saved) return fail(saved.error());
  say("saved");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  const std::string path = argv[2];
  if (mode == "create") return create(path, false);
  if (mode == "import") return create(path, true);
  if (mode == "lock") return lock(path);
  if (mode == "save-loop") return saveLoop(path);
  if (mode == "save-long") return saveLong(path);
  return 2;
}
