/*
 * Stores a wallet's encrypted mnemonics and settings in one JSON document and opens them again
 * with a password. New or typed mnemonics go through encryptAll, which returns ciphers and account
 * keys as two parallel lists for File::New; SetPath must then give the File a path before Save can
 * encode it and hand the text to replaceFile. Reading goes the other way: ReadKeysFile bounds the
 * bytes, DecodeDocument turns them into a File, and DecryptMnemonics opens the ciphers. For a
 * version-0 file that last step can also write, because a newly found lane count is saved.
 */
#include "cmd/qelwallet/keys/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "cmd/qelwallet/keys/document.h"
#include "cmd/qelwallet/libqelwallet/bip39.h"
#include "cmd/qelwallet/libqelwallet/keys.h"
#include "infrastructure/os/filelock/filelock.h"
#include "infrastructure/os/terminal/terminal.h"
#include "util/appdir.h"

namespace cmd::qelwallet::keys {

using util::errors::Error;
using util::errors::Result;
namespace fs = std::filesystem;

namespace {

// Takes the error number as a value, so nothing done while the text is formatted can change which
// error is reported.
Error systemError(const char* what, const std::string& path, int err) {
  return Error::Newf("%s %s: %s", what, path, std::strerror(err));
}

// A descriptor closed on every way out.
class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    // A negative descriptor stands for a failed open or one that Close has already closed.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and by then the number could belong to another file.
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;
  int Get() const { return fd_; }
  // Closes now and reports the result, which for a written file can be the
  // first sign of a full disk.
  int Close() {
    const int rc = ::close(fd_);
    // Cleared whatever close returned: Linux releases the descriptor even when close reports an
    // error, so closing it again could hit a reused number.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Makes `dir` and its missing parents with 0700.
Result<void> makeFolders(const fs::path& dir) {
  // A bare file name such as keys.json has no parent, so there is nothing to make.
  if (dir.empty()) return util::errors::Ok();
  fs::path partial;
  // Builds the path part by part: /a/b is made as /, /a and /a/b. A folder that exists gives
  // EEXIST and keeps the mode it has.
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return systemError("cannot create the folder", partial.string(), errno);
    }
  }
  struct stat st {};
  // mkdir also gives EEXIST when a plain file has the name, so the last part is checked to be a
  // folder. stat follows links, so a link to a folder passes.
  if (::stat(dir.c_str(), &st) != 0) return systemError("cannot create the folder", dir, errno);
  if (!S_ISDIR(st.st_mode)) return systemError("cannot create the folder", dir, ENOTDIR);
  return util::errors::Ok();
}

// write may take only some of the bytes, so the view is shortened by what was taken until it is
// empty. An interrupted call is tried again with the same view.
Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("cannot write", path, errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return util::errors::Ok();
}

// Replaces `path` with `bytes` through a synced temporary file in the same
// folder and a rename, then syncs the folder so that the rename itself
// survives a power loss. A reader sees the old file or the new one.
Result<void> replaceFile(const std::string& path, std::string_view bytes) {
  const fs::path target(path);
  const fs::path dir = target.parent_path();
  QEL_RETURN_IF_ERROR(makeFolders(dir));
  // The temporary file must be in the target's folder, since rename cannot cross file systems. For
  // wallet/keys.json the pattern is wallet/.keys.json.XXXXXX, and mkostemp writes the chosen name
  // back into `temp`.
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp creates the file with 0600 whatever the umask.
  fdCloser fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.Get() < 0) return systemError("cannot create a temporary file for", path, errno);
  // Failures between creation and rename leave through here, so the temporary file does not stay
  // behind. The error is built before the call, so unlink cannot change the errno it reports.
  auto fail = [&](Error e) -> Result<void> {
    ::unlink(temp.c_str());
    return e;
  };
  if (auto written = writeAll(fd.Get(), bytes, temp); !written) return fail(written.error());
  // The data must reach the disk before the rename, or a power loss could leave the final name on
  // an empty or partial file.
  if (::fsync(fd.Get()) != 0) return fail(systemError("cannot sync", temp, errno));
  if (fd.Close() != 0) return fail(systemError("cannot close", temp, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fail(systemError("cannot replace", path, errno));
  }
  const std::string folder = dir.empty() ? "." : dir.string();
  fdCloser dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new document is already in place here, so there is no temporary file to remove and the
  // error tells only that the rename may not be lasting yet.
  if (dirFd.Get() < 0 || ::fsync(dirFd.Get()) != 0) {
    return systemError("cannot sync the folder", folder, errno);
  }
  return util::errors::Ok();
}

Result<std::string> readPasswordTwice() {
  QEL_ASSIGN_OR_RETURN(std::string first, GetPassword("Enter password for the key file:"));
  auto second = GetPassword("Confirm password:");
  if (!second) {
    Wipe(first);
    return second.error();
  }
  // The result is kept so that the second copy can be wiped before either outcome returns. On a
  // match the first copy goes to the caller, who has to wipe it.
  const bool same = ConstantTimeEqual(first, *second);
  Wipe(*second);
  if (!same) {
    Wipe(first);
    return Error::New("Passwords are not identical");
  }
  return first;
}

Result<std::string> passwordFor(const std::string& cmdLinePassword) {
  if (!cmdLinePassword.empty()) return cmdLinePassword;
  return readPasswordTwice();
}

// Wipes every mnemonic of the list when it goes, unless released.
struct wipedList {
  // Released by moving the vector out, which leaves nothing for the destructor to wipe.
  std::vector<std::string> items;
  ~wipedList() {
    for (auto& s : items) Wipe(s);
  }
};

// publicKeys[i] and encrypted[i] of the result come from mnemonics[i]. One password serves the
// whole list and is settled before the loop, so it is asked for even when the list is empty. The
// first failure drops the results gathered so far.
Result<Mnemonics> encryptAll(const domain::dagconfig::Params& params,
                             const std::vector<std::string>& mnemonics,
                             const std::string& cmdLinePassword, bool isMultisig) {
  QEL_ASSIGN_OR_RETURN(std::string password, passwordFor(cmdLinePassword));
  Mnemonics out;
  for (const auto& mnemonic : mnemonics) {
    auto publicKey = libqelwallet::MasterPublicKeyFromMnemonic(params, mnemonic, isMultisig);
    if (!publicKey) {
      Wipe(password);
      return publicKey.error();
    }
    auto encrypted = EncryptMnemonic(mnemonic, password);
    if (!encrypted) {
      Wipe(password);
      return encrypted.error();
    }
    // Both values are known to be good by now, so the two lists grow together.
    out.publicKeys.push_back(std::move(publicKey).value());
    out.encrypted.push_back(std::move(encrypted).value());
  }
  Wipe(password);
  return out;
}

// The single-space form of a mnemonic typed with any white space, for the
// word and checksum check only: the text itself is kept as typed.
std::string normalised(const std::string& text) {
  std::istringstream words(text);
  std::string word;
  std::string out;
  // Extraction skips each run of white space, so two words with a tab and three blanks between
  // them come out with one blank.
  while (words >> word) {
    if (!out.empty()) out.push_back(' ');
    out += word;
    Wipe(word);
  }
  return out;
}

// A wrong lane count derives a wrong key and fails just as a wrong password does. This test tells
// the search whether to try the next count or to stop.
bool authenticationFailed(const Error& e) {
  return e.Message().find(kAuthenticationFailed) != std::string::npos;
}

// The first guess of a version-0 file's lane count.
std::uint8_t firstGuess(std::uint8_t stored) {
  if (stored != 0) return stored;
  // hardware_concurrency may give 0 when it cannot tell, and a count above 255 does not fit the
  // byte. So 16 processors give 16, while 0 or 300 give the default.
  const unsigned processors = std::thread::hardware_concurrency();
  if (processors >= 1 && processors <= 255) return static_cast<std::uint8_t>(processors);
  return kDefaultNumThreads;
}

// Finding the count already opens the first mnemonic, so it is kept here to spare the caller
// another costly derivation.
struct detected {
  std::uint8_t threads = 0;
  std::string firstMnemonic;
};

// Tries the guess, then 1 to 255 without it, which is at most 255 derivations. With a guess of 8
// and a true count of 4 the order is 8, 1, 2, 3, 4. Only an authentication failure leads on to the
// next count; another error ends the search at once.
Result<detected> detectThreads(const EncryptedMnemonic& first, std::string_view password,
                               std::uint8_t stored, const KeyDerivation& derive) {
  const std::uint8_t guess = firstGuess(stored);
  auto opened = DecryptMnemonic(first, password, guess, derive);
  if (opened) return detected{guess, std::move(opened).value()};
  if (!authenticationFailed(opened.error())) return opened.error();
  Error last = opened.error();
  // The counter is wider than a byte on purpose: a std::uint8_t would wrap from 255 to 0 and the
  // loop would not end.
  for (unsigned threads = 1; threads <= 255; ++threads) {
    if (threads == guess) continue;
    const auto t = static_cast<std::uint8_t>(threads);
    auto attempt = DecryptMnemonic(first, password, t, derive);
    if (attempt) return detected{t, std::move(attempt).value()};
    if (!authenticationFailed(attempt.error())) return attempt.error();
    last = attempt.error();
  }
  return last;
}

}  // namespace

File File::New(std::vector<EncryptedMnemonic> encryptedMnemonics,
               std::vector<std::string> extendedPublicKeys, std::uint32_t minimumSignatures,
               std::uint32_t cosignerIndex, bool ecdsa) {
  File f;
  // Version 1 goes with the fixed lane count kDefaultNumThreads, so NumThreads stays 0 and opening
  // needs no search.
  f.Version = 1;
  f.EncryptedMnemonics = std::move(encryptedMnemonics);
  f.ExtendedPublicKeys = std::move(extendedPublicKeys);
  f.MinimumSignatures = minimumSignatures;
  f.CosignerIndex = cosignerIndex;
  f.ECDSA = ecdsa;
  return f;
}

std::string DefaultKeysFilePath(const domain::dagconfig::Params& params) {
  return (fs::path(util::AppDir("qelwallet", false)) / params.Name / "keys.json").string();
}

Result<File> ReadKeysFile(const domain::dagconfig::Params& params, const std::string& path) {
  const std::string used = path.empty() ? DefaultKeysFilePath(params) : path;
  // Non-blocking, so that a FIFO put in the file's place reads as empty
  // rather than waiting for a writer; a regular file reads as ever.
  fdCloser fd(::open(used.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) return systemError("open", used, errno);
  // Only as much as a document may hold: the bytes after the first value
  // are never needed.
  std::string bytes(kMaxDocumentBytes + 1, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd.Get(), bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    // A FIFO whose writer has sent nothing yet gives EAGAIN; what has been read so far is then
    // taken as the whole.
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) return systemError("read", used, errno);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // The buffer has one byte more than the limit, which tells a document of exactly the limit from
  // a longer one. The extra byte is dropped, and `cut` lets the decoder know that text is missing
  // at the end.
  const bool cut = have > kMaxDocumentBytes;
  bytes.resize(cut ? kMaxDocumentBytes : have);
  return DecodeDocument(bytes, used, cut);
}

Result<void> File::SetPath(const domain::dagconfig::Params& params, const std::string& path,
                           bool forceOverride, std::istream& in, std::ostream& out) {
  const std::string chosen = path.empty() ? DefaultKeysFilePath(params) : path;
  if (!forceOverride) {
    struct stat st {};
    bool exists = true;
    if (::stat(chosen.c_str(), &st) != 0) {
      // Only ENOENT shows that no file is there. After another error, such as a folder that may
      // not be searched, going on could replace a file without asking.
      if (errno != ENOENT) return systemError("stat", chosen, errno);
      exists = false;
    }
    if (exists) {
      out << "The file " << chosen
          << " already exists. Are you sure you want to override it (type 'y' to approve)? "
          << std::flush;
      QEL_ASSIGN_OR_RETURN(std::string answer, utils::ReadLine(in));
      if (answer != "y") return Error::Newf("aborted setting the file path to %s", chosen);
    }
  }
  // Set last, so a refusal or an error keeps the earlier path.
  path_ = chosen;
  return util::errors::Ok();
}

Result<void> File::Save() {
  if (path_.empty()) return Error::New("cannot save a file with uninitialized path");
  // Encoded in full before the disk is touched, so an encoding error leaves the file as it was.
  QEL_ASSIGN_OR_RETURN(std::string document, EncodeDocument(*this));
  return replaceFile(path_, document);
}

// The path has to be known first, from SetPath or from reading the file.
Result<void> File::TryLock() { return infrastructure::os::filelock::TryLock(path_); }

Result<std::vector<std::string>> File::DecryptMnemonics(std::string_view password) {
  return DecryptMnemonicsWith(password, DeriveKey);
}

Result<std::vector<std::string>> File::DecryptMnemonicsWith(std::string_view password,
                                                            const KeyDerivation& derive) {
  // Holds the mnemonics opened so far, so that an error further down the list wipes them.
  wipedList out;
  // The lane count search needs a first cipher, so an empty list returns before it.
  if (EncryptedMnemonics.empty()) return std::vector<std::string>{};
  std::uint8_t threads = kDefaultNumThreads;
  if (Version == 0) {
    QEL_ASSIGN_OR_RETURN(detected found,
                         detectThreads(EncryptedMnemonics[0], password, NumThreads, derive));
    out.items.push_back(std::move(found.firstMnemonic));
    threads = found.threads;
  }
  // Starts at 1 when the search has already opened the first mnemonic, else at 0.
  for (std::size_t i = out.items.size(); i < EncryptedMnemonics.size(); ++i) {
    QEL_ASSIGN_OR_RETURN(std::string mnemonic,
                         DecryptMnemonic(EncryptedMnemonics[i], password, threads, derive));
    out.items.push_back(std::move(mnemonic));
  }
  // Saved only once every mnemonic opened, so a failure writes nothing; and
  // only when it changed, so a read-only wallet still opens.
  if (Version == 0 && NumThreads != threads) {
    // Set before Save, which encodes the object as it stands.
    NumThreads = threads;
    QEL_RETURN_IF_ERROR(Save());
  }
  // Leaves an empty list behind, so the destructor does not wipe what the caller receives.
  return std::exchange(out.items, {});
}

Result<void> File::SetLastUsedExternalIndex(std::uint32_t index) {
  if (index == lastUsedExternalIndex_) return util::errors::Ok();
  // Save encodes the whole object, so the field has to change first.
  lastUsedExternalIndex_ = index;
  return Save();
}

Result<void> File::SetLastUsedInternalIndex(std::uint32_t index) {
  if (index == lastUsedInternalIndex_) return util::errors::Ok();
  lastUsedInternalIndex_ = index;
  return Save();
}

Result<Mnemonics> CreateMnemonics(const domain::dagconfig::Params& params, std::uint32_t numKeys,
                                  const std::string& cmdLinePassword, bool isMultisig) {
  wipedList mnemonics;
  for (std::uint32_t i = 0; i < numKeys; ++i) {
    QEL_ASSIGN_OR_RETURN(std::string mnemonic, libqelwallet::CreateMnemonic());
    mnemonics.items.push_back(std::move(mnemonic));
  }
  // The mnemonics are complete before a password is asked for, so a failure to make one comes
  // without a prompt.
  return encryptAll(params, mnemonics.items, cmdLinePassword, isMultisig);
}

Result<Mnemonics> ImportMnemonics(const domain::dagconfig::Params& params, std::uint32_t numKeys,
                                  const std::string& cmdLinePassword, bool isMultisig,
                                  std::istream& in, std::ostream& out) {
  wipedList mnemonics;
  for (std::uint32_t i = 0; i < numKeys; ++i) {
    out << util::errors::Sprintf("Enter mnemonic #%d here:\n", i + 1) << std::flush;
    QEL_ASSIGN_OR_RETURN(std::string mnemonic, utils::ReadLine(in));
    std::string words = normalised(mnemonic);
    auto entropy = libqelwallet::EntropyFromMnemonic(words);
    // Only the validity matters here. The entropy is as secret as the words, which can be made
    // from it, so it is wiped at once.
    const bool valid = entropy.has_value();
    if (valid) Wipe(*entropy);
    Wipe(words);
    if (!valid) {
      Wipe(mnemonic);
      return Error::New("mnemonic is invalid");
    }
    // Each text is checked before the next prompt, so a bad one ends the import before more
    // mnemonics or the password are asked for.
    mnemonics.items.push_back(std::move(mnemonic));
  }
  return encryptAll(params, mnemonics.items, cmdLinePassword, isMultisig);
}

Result<std::string> GetPassword(std::string_view prompt) {
  // Pushes out pending text first, so that it cannot show up after the prompt.
  std::cout << std::flush;
  auto password = infrastructure::os::terminal::ReadPassword(prompt);
  if (!password) return password.error().Wrap("could not read the password");
  return password;
}

}  // namespace cmd::qelwallet::keys
