/*
 * Checks the keys file with real folders, real Argon2id derivations and child processes. A File is
 * built, saved in a fresh TempDir and then judged by the bytes on disk, the file modes and a
 * second read, not just by the object that wrote it. Key derivations are passed in as functions,
 * which lets a test count them, make them fail or run them at a lower cost. Locks between
 * processes, password prompts and crashes need a second process, so those tests start a helper
 * program and tell it by its arguments what to do.
 */
#include "cmd/qelwallet/keys/keys.h"

#include <argon2.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/qelwallet/keys/document.h"
#include "cmd/qelwallet/libqelwallet/keys.h"
#include "util/appdir.h"
#include "util/hex/hex.h"
#include "util/testutil/process.h"
#include "util/testutil/result_matchers.h"
#include "util/testutil/temp_dir.h"

namespace cmd::qelwallet::keys {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::HasValue;
using util::testutil::IsOk;
using util::testutil::Process;
using util::testutil::ProcessOptions;
using util::testutil::TempDir;
namespace fs = std::filesystem;

// One network serves all tests. Its name is the velta-simnet folder that the default path check
// expects.
const domain::dagconfig::Params& params() { return domain::dagconfig::SimnetParams(); }

// The last word carries the checksum: with abandon in place of about the phrase is invalid, which
// the import test uses.
const std::string kMnemonic12 =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "about";
// Differs from the short phrase in words and length, so two mnemonics returned in the wrong order
// would show.
const std::string kMnemonic24 =
    "legal winner thank year wave sausage worth useful legal winner thank year wave sausage "
    "worth useful legal winner thank year wave sausage worth title";

// Reads raw bytes, so comparisons include the final newline. A missing file gives an empty string,
// which no saved document equals.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps the permission bits only. A missing file gives 0, which matches none of the modes expected
// here.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Argon2id at the wallet's cost, counting the derivations.
KeyDerivation countingDerivation(int& count) {
  // The counter is captured by reference: it has to outlive the returned function, and a test may
  // set it back to 0 between calls.
  return [&count](std::string_view password, std::span<const std::uint8_t> salt,
                  std::uint8_t threads, Key& key) {
    ++count;
    return DeriveKey(password, salt, threads, key);
  };
}

// Argon2id at a small memory cost (enough for 255 lanes), for the searches
// over every lane count.
// The lanes are computed on one thread: the same key, without starting
// hundreds of threads per derivation.
util::errors::Result<void> cheapDerive(std::string_view password,
                                       std::span<const std::uint8_t> salt, std::uint8_t threads,
                                       Key& key) {
  // The Argon2 context takes pointers to non-const bytes, so it works on copies of the password
  // and the salt.
  std::string pw(password);
  std::vector<std::uint8_t> s(salt.begin(), salt.end());
  argon2_context ctx{};
  ctx.out = key.data();
  ctx.outlen = static_cast<std::uint32_t>(key.size());
  ctx.pwd = reinterpret_cast<std::uint8_t*>(pw.data());
  ctx.pwdlen = static_cast<std::uint32_t>(pw.size());
  ctx.salt = s.data();
  ctx.saltlen = static_cast<std::uint32_t>(s.size());
  ctx.t_cost = 1;
  // Counted in KiB, so this is 2 MiB. Argon2 needs 8 KiB for each lane, and 255 lanes take 2040,
  // just below this value.
  ctx.m_cost = 2048;
  // The lane count goes into the hash while the thread count does not. That is why a wrong lane
  // count gives another key.
  ctx.lanes = threads;
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  if (argon2id_ctx(&ctx) != ARGON2_OK) return util::errors::Error::New("cheap derivation failed");
  return util::errors::Ok();
}

// A mnemonic sealed the way an old writer did, over `threads` lanes, with
// libsodium directly.
EncryptedMnemonic sealOld(const std::string& mnemonic, const std::string& password,
                          std::uint8_t threads, const KeyDerivation& derive) {
  // sodium_init gives 1 when the library is already set up, so later calls pass as well.
  EXPECT_GE(sodium_init(), 0);
  EncryptedMnemonic out;
  out.salt.resize(kSaltBytes);
  randombytes_buf(out.salt.data(), out.salt.size());
  Key key{};
  EXPECT_THAT(derive(password, out.salt, threads, key), IsOk());
  // The layout is the nonce, the encrypted text and the tag. The short phrase has 93 bytes, so
  // with the 24-byte nonce and 16-byte tag of XChaCha20-Poly1305 the cipher has 133.
  out.cipher.resize(kNonceBytes + mnemonic.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  randombytes_buf(out.cipher.data(), kNonceBytes);
  unsigned long long sealed = 0;
  // The nonce is read from the front of the buffer whose rest receives the sealed text. The null
  // arguments mean that no additional data is bound to it.
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.cipher.data() + kNonceBytes, &sealed,
      reinterpret_cast<const unsigned char*>(mnemonic.data()), mnemonic.size(), nullptr, 0, nullptr,
      out.cipher.data(), key.data());
  return out;
}

// Repeats the choice firstGuess makes for a file without a stored count, as that function is local
// to its own source file. The expected numbers of derivations therefore follow the machine that
// runs the test.
std::uint8_t expectedFirstGuess() {
  const unsigned n = std::thread::hardware_concurrency();
  return n >= 1 && n <= 255 ? static_cast<std::uint8_t>(n) : kDefaultNumThreads;
}

TEST(KeysFileTest, CreatedFileIsOneLineAndDecryptsAfterReopening) {
  TempDir dir("qel-keys");
  // Two folder levels are missing, so the mode of a folder made on the way is checked as well as
  // that of the last one.
  const std::string path = (dir.Dir() / "new" / "folder" / "keys.json").string();
  auto made = CreateMnemonics(params(), 2, "pw", false);
  ASSERT_THAT(made, IsOk());
  ASSERT_EQ(made->encrypted.size(), 2u);
  auto file = File::New(made->encrypted, made->publicKeys, 1, 0, false);
  ASSERT_THAT(file.SetPath(params(), path, false), IsOk());
  ASSERT_THAT(file.Save(), IsOk());

  const std::string text = slurp(path);
  // The first newline is also the last byte, so the document is one line with a newline at its
  // end.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  // rfind with position 0 can match only at the start of the text, so this is a prefix check.
  EXPECT_EQ(text.rfind(R"({"version":1,"encryptedMnemonics":[{"cipher":")", 0), 0u) << text;
  // The lane count is fixed for version 1, so the document has no need to carry it.
  EXPECT_EQ(text.find("numThreads"), std::string::npos);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.Dir() / "new"), 0700u);
  EXPECT_EQ(modeOf(dir.Dir() / "new" / "folder"), 0700u);

  auto reread = ReadKeysFile(params(), path);
  ASSERT_THAT(reread, IsOk());
  int derivations = 0;
  auto mnemonics = reread->DecryptMnemonicsWith("pw", countingDerivation(derivations));
  ASSERT_THAT(mnemonics, IsOk());
  ASSERT_EQ(mnemonics->size(), 2u);
  // One derivation for each of the two mnemonics and none for a search.
  EXPECT_EQ(derivations, 2);
  for (std::size_t i = 0; i < 2; ++i) {
    std::istringstream words((*mnemonics)[i]);
    EXPECT_EQ(std::distance(std::istream_iterator<std::string>(words),
                            std::istream_iterator<std::string>()),
              24);
    // Deriving the key again from the opened text shows that publicKeys[i] still belongs to
    // encrypted[i].
    EXPECT_THAT(libqelwallet::MasterPublicKeyFromMnemonic(params(), (*mnemonics)[i], false),
                HasValue(made->publicKeys[i]));
  }
  // A wrong password fails on the cipher's text after one derivation and
  // leaves the file as it was.
  derivations = 0;
  EXPECT_THAT(reread->DecryptMnemonicsWith("PW", countingDerivation(derivations)),
              ErrorText(HasSubstr("message authentication failed")));
  EXPECT_EQ(derivations, 1);
  EXPECT_EQ(slurp(path), text);
}

TEST(KeysFileTest, GoldenFileDecrypts) {
  // A round trip would still pass if writer and reader changed in the same way. A file kept with
  // the tests shows that documents written earlier stay readable.
  auto file = ReadKeysFile(params(), QEL_KEYS_TESTDATA "/golden_keys.json");
  ASSERT_THAT(file, IsOk());
  EXPECT_EQ(file->LastUsedExternalIndex(), 3u);
  EXPECT_EQ(file->LastUsedInternalIndex(), 1u);
  EXPECT_THAT(file->DecryptMnemonics("correct horse battery staple"),
              HasValue(std::vector<std::string>{kMnemonic12}));
}

TEST(KeysFileTest, VersionZeroLaneCountIsFoundAndKept) {
  TempDir dir("qel-keys");
  const std::string path = (dir.Dir() / "keys.json").string();
  // A default File has version 0 and no lane count, so saving it gives a file of the first format
  // whose count must be searched for.
  File old;
  old.EncryptedMnemonics = {sealOld(kMnemonic12, "pw", 4, DeriveKey),
                            sealOld(kMnemonic24, "pw", 4, DeriveKey)};
  old.ExtendedPublicKeys = {"k1", "k2"};
  ASSERT_THAT(old.SetPath(params(), path, true), IsOk());
  ASSERT_THAT(old.Save(), IsOk());

  auto file = ReadKeysFile(params(), path);
  ASSERT_THAT(file, IsOk());
  int derivations = 0;
  EXPECT_THAT(file->DecryptMnemonicsWith("pw", countingDerivation(derivations)),
              HasValue(std::vector<std::string>{kMnemonic12, kMnemonic24}));
  // The first guess, then 1 to 4 without it, then the second mnemonic.
  const std::uint8_t guess = expectedFirstGuess();
  // With 4 processors the first guess fits, which is 1 derivation. With 2 the order is 2, 1, 3, 4,
  // which is 4; with 16 it is 16, 1, 2, 3, 4, which is 5. The second mnemonic adds just one,
  // because the count found for the first is used again.
  const int searched = guess == 4 ? 1 : (guess < 4 ? 4 : 5);
  EXPECT_EQ(derivations, searched + 1);
  const std::string text = slurp(path);
  // The count is written back but the version stays 0, since the ciphers themselves have not
  // changed.
  EXPECT_EQ(text.rfind(R"({"version":0,"numThreads":4,)", 0), 0u) << text;

  auto again = ReadKeysFile(params(), path);
  ASSERT_THAT(again, IsOk());
  derivations = 0;
  EXPECT_THAT(again->DecryptMnemonicsWith("pw", countingDerivation(derivations)),
              HasValue(std::vector<std::string>{kMnemonic12, kMnemonic24}));
  EXPECT_EQ(derivations, 2);  // the stored count is the first guess
}

TEST(KeysFileTest, VersionZeroSearchEnds) {
  TempDir dir("qel-keys");
  const std::string path = (dir.Dir() / "keys.json").string();
  File old;
  // Sealed with the cheap derivation, because the loop below opens it with the same one, and a
  // full search at the wallet's real cost would be slow.
  old.EncryptedMnemonics = {sealOld(kMnemonic12, "pw", 4, cheapDerive)};
  ASSERT_THAT(old.SetPath(params(), path, true), IsOk());
  ASSERT_THAT(old.Save(), IsOk());
  const std::string before = slurp(path);

  struct Case {
    const char* name;
    std::uint32_t version;
    std::string password;
    int failAtThreads;  // the derivation fails otherwise at this count; 0: never
    // The exact number of calls, with the failing one included.
    int derivations;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong password tries every count", 0, "PW", 0, 255, "message authentication failed"},
      {"wrong password on version 1 tries one", 1, "PW", 0, 1, "message authentication failed"},
      {"a failure that is no wrong password ends the search", 0, "PW", 2,
       expectedFirstGuess() <= 2 ? 2 : 3, "derivation broke"},
  };
  for (const auto& c : cases) {
    auto file = ReadKeysFile(params(), path);
    ASSERT_THAT(file, IsOk());
    // Changed on the object after reading, so one saved file serves the cases of both versions.
    file->Version = c.version;
    int count = 0;
    const KeyDerivation derive = [&](std::string_view pw, std::span<const std::uint8_t> salt,
                                     std::uint8_t threads, Key& key) -> util::errors::Result<void> {
      ++count;
      // Counted before it fails, and with an error that is not an authentication failure, so the
      // search must stop here.
      if (threads == c.failAtThreads) return util::errors::Error::New("derivation broke");
      return cheapDerive(pw, salt, threads, key);
    };
    EXPECT_THAT(file->DecryptMnemonicsWith(c.password, derive), ErrorText(HasSubstr(c.error)))
        << c.name;
    EXPECT_EQ(count, c.derivations) << c.name;
    // A failed search must leave no guessed count in the object, or a later Save would store it.
    EXPECT_EQ(file->NumThreads, 0) << c.name;
    EXPECT_EQ(slurp(path), before) << c.name;
  }
}

TEST(KeysFileTest, SaveReplacesTheWholeDocument) {
  TempDir dir("qel-keys");
  const std::string path = (dir.Dir() / "keys.json").string();
  File file;
  EXPECT_THAT(file.Save(), ErrorText("cannot save a file with uninitialized path"));
  ASSERT_THAT(file.SetPath(params(), path, true), IsOk());
  // The long document goes first: if Save wrote over the file in place without shortening it, the
  // end of these 50 keys would remain behind the short document.
  file.ExtendedPublicKeys.assign(50, std::string(111, 'k'));
  ASSERT_THAT(file.Save(), IsOk());
  const auto longer = fs::file_size(path);
  file.ExtendedPublicKeys = {"short"};
  ASSERT_THAT(file.Save(), IsOk());
  EXPECT_LT(fs::file_size(path), longer);
  // The file holds exactly the encoded object, with nothing before or after it.
  EXPECT_THAT(EncodeDocument(file), HasValue(slurp(path)));
  EXPECT_EQ(modeOf(path), 0600u);
  // Nothing but the file is left in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.Dir())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"keys.json"});
}

TEST(KeysFileTest, SaveErrorsNameThePathAndLeaveNothing) {
  TempDir dir("qel-keys");
  std::ofstream(dir.Dir() / "plain") << "x";
  fs::create_directory(dir.Dir() / "folder.json");
  struct Case {
    std::string path;
    std::string error;
  };
  // In the first case a plain file stands where a folder is needed; mkdir reports that as EEXIST,
  // and the folder check after it finds the mistake. In the second a folder has the target's own
  // name, so writing and syncing succeed and the rename is the step that fails.
  const Case cases[] = {
      {(dir.Dir() / "plain" / "keys.json").string(),
       "cannot create the folder " + (dir.Dir() / "plain").string()},
      {(dir.Dir() / "folder.json").string(),
       "cannot replace " + (dir.Dir() / "folder.json").string()},
  };
  for (const auto& c : cases) {
    File file;
    ASSERT_THAT(file.SetPath(params(), c.path, true), IsOk());
    EXPECT_THAT(file.Save(), ErrorText(HasSubstr(c.error))) << c.path;
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.Dir())) names.push_back(e.path().filename());
  // The order of directory entries is not specified, so the names are sorted before they are
  // compared. The list also shows that the second case removed its temporary file.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"folder.json", "plain"}));
}

TEST(KeysFileTest, IndexSettersWriteOnlyOnChange) {
  TempDir dir("qel-keys");
  const std::string path = (dir.Dir() / "keys.json").string();
  File file;
  ASSERT_THAT(file.SetPath(params(), path, true), IsOk());
  // Both indexes start at 0, so these calls change nothing, and the absent file proves that
  // neither of them saved.
  ASSERT_THAT(file.SetLastUsedExternalIndex(0), IsOk());
  ASSERT_THAT(file.SetLastUsedInternalIndex(0), IsOk());
  EXPECT_FALSE(fs::exists(path));
  ASSERT_THAT(file.SetLastUsedExternalIndex(5), IsOk());
  ASSERT_THAT(file.SetLastUsedInternalIndex(2), IsOk());
  auto reread = ReadKeysFile(params(), path);
  ASSERT_THAT(reread, IsOk());
  EXPECT_EQ(reread->LastUsedExternalIndex(), 5u);
  EXPECT_EQ(reread->LastUsedInternalIndex(), 2u);
  // With the file gone, a needless Save would bring it back, so its absence after the next call
  // shows that an index read from disk counts as unchanged too.
  fs::remove(path);
  ASSERT_THAT(reread->SetLastUsedExternalIndex(5), IsOk());
  EXPECT_FALSE(fs::exists(path));
}

TEST(KeysFileTest, ReadErrorsNameTheFile) {
  TempDir dir("qel-keys");
  const std::string missing = (dir.Dir() / "none.json").string();
  EXPECT_THAT(ReadKeysFile(params(), missing),
              ErrorText("open " + missing + ": No such file or directory"));
  // A folder can be opened for reading, but read then fails on it; that error has to name the path
  // as well.
  EXPECT_THAT(ReadKeysFile(params(), dir.Path()), ErrorText(HasSubstr(dir.Path())));
  // A document longer than any wallet is refused without reading it all; a
  // small one followed by much more is read.
  const std::string huge = (dir.Dir() / "huge.json").string();
  {
    std::ofstream out(huge);
    // The key alone is as long as the limit, so with the text around it the document runs past the
    // bytes that are read and is still unfinished there.
    out << R"({"publicKeys":[")" << std::string(kMaxDocumentBytes, 'k') << R"("]})";
  }
  EXPECT_THAT(ReadKeysFile(params(), huge),
              ErrorText(HasSubstr("keys file " + huge + ": the document is longer than")));
  {
    std::ofstream out(huge);
    // The value ends after 13 bytes and the limit falls among the blanks. The x lies beyond the
    // last byte read, so it cannot spoil the document.
    out << R"({"version":1})" << std::string(kMaxDocumentBytes, ' ') << "x";
  }
  EXPECT_THAT(ReadKeysFile(params(), huge), IsOk());
  // Endless garbage and a FIFO without a writer fail at once, naming the file.
  EXPECT_THAT(ReadKeysFile(params(), "/dev/zero"),
              ErrorText(::testing::AllOf(HasSubstr("keys file /dev/zero: "),
                                         ::testing::Not(HasSubstr("longer than")))));
  const std::string fifo = (dir.Dir() / "fifo.json").string();
  // A blocking open would wait here for a writer that does not come, so losing O_NONBLOCK would
  // show as a hanging test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THAT(ReadKeysFile(params(), fifo), ErrorText(HasSubstr("keys file " + fifo + ": ")));
}

TEST(SetPathTest, OverrideNeedsTheLoneY) {
  TempDir dir("qel-keys");
  const std::string path = (dir.Dir() / "keys.json").string();
  std::ofstream(path) << "{}\n";
  const std::string question = "The file " + path +
                               " already exists. Are you sure you want to override it (type 'y' "
                               "to approve)? ";
  struct Case {
    const char* answer;
    bool force;
    bool set;
    std::string asked;
  };
  // Blanks around the y are accepted, while a capital Y, a longer word or an empty line refuses.
  // With `force` nothing is asked, so the empty input of the last case does no harm.
  const Case cases[] = {
      {"y\n", false, true, question},  {"  y \n", false, true, question},
      {"Y\n", false, false, question}, {"yes\n", false, false, question},
      {"\n", false, false, question},  {"", true, true, ""},
  };
  for (const auto& c : cases) {
    File file;
    std::istringstream in(c.answer);
    std::ostringstream out;
    auto set = file.SetPath(params(), path, c.force, in, out);
    if (c.set) {
      EXPECT_THAT(set, IsOk()) << c.answer;
      EXPECT_EQ(file.Path(), path);
    } else {
      EXPECT_THAT(set, ErrorText("aborted setting the file path to " + path)) << c.answer;
      // The path stays unset after a refusal, so a later Save would fail instead of replacing the
      // file.
      EXPECT_EQ(file.Path(), "");
    }
    EXPECT_EQ(out.str(), c.asked) << c.answer;
  }
  // No answer at all is the end of the input; an absent file asks nothing.
  File file;
  std::istringstream none("");
  std::ostringstream out;
  // The end of the input is told apart from an empty line: the one is an error of its own, the
  // other a refusal.
  EXPECT_THAT(file.SetPath(params(), path, false, none, out), ErrorIs(utils::ErrEndOfInput()));
  const std::string fresh = (dir.Dir() / "fresh.json").string();
  std::ostringstream quiet;
  ASSERT_THAT(file.SetPath(params(), fresh, false, none, quiet), IsOk());
  EXPECT_EQ(quiet.str(), "");
  // An empty path picks the default. It is forced because that place is outside the temporary
  // folder, where a wallet may exist on the machine; nothing is written there.
  ASSERT_THAT(file.SetPath(params(), "", true, none, quiet), IsOk());
  EXPECT_EQ(file.Path(),
            (fs::path(util::AppDir("qelwallet", false)) / "velta-simnet" / "keys.json").string());
}

TEST(ImportMnemonicsTest, ChecksEveryMnemonic) {
  struct Case {
    const char* name;
    std::string input;
    std::uint32_t count;
    std::vector<std::string> mnemonics;  // as kept, when accepted
    std::string error;
  };
  // The padded phrase is expected back without its outer blanks. substr(8) cuts the first word and
  // its blank, so the phrase with the foreign word still has 12 words and fails for that word
  // alone. In the case with two mnemonics a good first one does not save the import, and a count
  // of 0 succeeds with empty lists.
  const std::vector<Case> cases = {
      {"12 words", kMnemonic12 + "\n", 1, {kMnemonic12}, ""},
      {"24 words padded", "  " + kMnemonic24 + " \t\n", 1, {kMnemonic24}, ""},
      {"wrong checksum word",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon\n",
       1,
       {},
       "mnemonic is invalid"},
      {"11 words",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon about\n",
       1,
       {},
       "mnemonic is invalid"},
      {"word outside the list",
       "qelwallet " + kMnemonic12.substr(8) + "\n",
       1,
       {},
       "mnemonic is invalid"},
      {"second one bad", kMnemonic12 + "\nnot a mnemonic\n", 2, {}, "mnemonic is invalid"},
      {"none", "", 0, {}, ""},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    auto imported = ImportMnemonics(params(), c.count, "pw", false, in, out);
    if (!c.error.empty()) {
      EXPECT_THAT(imported, ErrorText(c.error)) << c.name;
      continue;
    }
    ASSERT_THAT(imported, IsOk()) << c.name;
    // The prompts count from 1, and for a count of 0 the output must be empty.
    std::string asked;
    for (std::uint32_t i = 1; i <= c.count; ++i) {
      asked += "Enter mnemonic #" + std::to_string(i) + " here:\n";
    }
    EXPECT_EQ(out.str(), asked);
    ASSERT_EQ(imported->encrypted.size(), c.mnemonics.size()) << c.name;
    ASSERT_EQ(imported->publicKeys.size(), c.mnemonics.size()) << c.name;
    for (std::size_t i = 0; i < c.mnemonics.size(); ++i) {
      // Opened with the fixed lane count, as a version-1 file would be, so the list must have been
      // sealed with that count.
      EXPECT_THAT(DecryptMnemonic(imported->encrypted[i], "pw", kDefaultNumThreads),
                  HasValue(c.mnemonics[i]));
      EXPECT_THAT(libqelwallet::MasterPublicKeyFromMnemonic(params(), c.mnemonics[i], false),
                  HasValue(imported->publicKeys[i]));
    }
  }
}

TEST(TryLockTest, LockTextsWithinAndAcrossProcesses) {
  TempDir dir("qel-keys");
  const std::string path = (dir.Dir() / "keys.json").string();
  File first;
  ASSERT_THAT(first.SetPath(params(), path, true), IsOk());
  ASSERT_THAT(first.TryLock(), IsOk());
  // A separate object on the same path: the refusal depends on the path locked in this process,
  // not on the File that asks.
  File second;
  ASSERT_THAT(second.SetPath(params(), path, true), IsOk());
  EXPECT_THAT(second.TryLock(), ErrorText("file " + path + " is already locked"));
  // The lock is a file of its own next to the keys file, so replacing the keys file by a rename
  // does not disturb it.
  EXPECT_EQ(modeOf(path + ".lock"), 0600u);

  // A path this process has not locked yet, so that the refusal below can only come from the
  // helper's lock.
  const std::string other = (dir.Dir() / "other.json").string();
  ProcessOptions options;
  options.args = {"lock", other};
  auto started = Process::Start(QEL_KEYS_TEST_HELPER, options);
  ASSERT_THAT(started, IsOk());
  Process& holder = **started;
  // The helper prints this line once it has the lock. Without the wait this process could get
  // there first and the test would fail by chance.
  ASSERT_THAT(holder.WaitForLine("^locked$", 20s), IsOk()) << holder.Output();
  File mine;
  ASSERT_THAT(mine.SetPath(params(), other, true), IsOk());
  // The text differs from the one within a process, since here another running command is the
  // likely cause.
  EXPECT_THAT(mine.TryLock(), ErrorText(other + " is locked and cannot be used. Make sure that "
                                                "no other active wallet command is using it."));
}

// The helper asks its passwords on a standard input that is no terminal.
TEST(GetPasswordTest, PromptsReadAStdinThatIsNoTerminal) {
  TempDir dir("qel-keys");
  struct Case {
    const char* name;
    const char* mode;
    std::string input;
    int exitCode;
    std::string output;  // on stdout (success) or stderr (failure)
  };
  // The output of a successful case is only the beginning of what the child prints. The failing
  // cases stop before the save, so they must leave no file.
  const std::vector<Case> cases = {
      {"create", "create", "secret pw\nsecret pw\n", 0,
       "Enter password for the key file:\nConfirm password:\nsaved "},
      {"import", "import", kMnemonic12 + "\nsecret pw\nsecret pw\n", 0,
       "Enter mnemonic #1 here:\nEnter password for the key file:\nConfirm password:\nsaved "},
      {"different answers", "create", "secret pw\nsecret PW\n", 1, "Passwords are not identical"},
      {"no answer", "create", "", 1, "could not read the password"},
      {"one answer", "create", "secret pw\n", 1, "could not read the password"},
  };
  for (const auto& c : cases) {
    // Each case has a file of its own, so the checks for a missing file cannot be misled by an
    // earlier success.
    const std::string path = (dir.Dir() / (std::string(c.name) + ".json")).string();
    ProcessOptions options;
    options.args = {c.mode, path};
    options.stdinText = c.input;
    auto started = Process::Start(QEL_KEYS_TEST_HELPER, options);
    ASSERT_THAT(started, IsOk());
    Process& child = **started;
    auto status = child.WaitExit(60s);
    ASSERT_THAT(status, IsOk()) << c.name;
    EXPECT_EQ(status->code, c.exitCode) << c.name << child.Output();
    if (c.exitCode != 0) {
      EXPECT_THAT(child.Stderr(), HasSubstr(c.output)) << c.name;
      EXPECT_FALSE(fs::exists(path)) << c.name;
      continue;
    }
    // On a standard input that is no terminal the prompts still appear, each on its own line and
    // in the order asked.
    EXPECT_EQ(child.Stdout().rfind(c.output, 0), 0u) << c.name << child.Output();
    EXPECT_EQ(child.Stdout().find("secret"), std::string::npos) << "the password was echoed";
    auto file = ReadKeysFile(params(), path);
    ASSERT_THAT(file, IsOk());
    // Opening the file with the typed password shows that the line was taken without its newline.
    auto mnemonics = file->DecryptMnemonics("secret pw");
    ASSERT_THAT(mnemonics, IsOk()) << c.name;
    ASSERT_EQ(mnemonics->size(), 1u);
    // A created mnemonic is random, so only the imported one can be compared with a known text.
    if (std::string(c.mode) == "import") {
      EXPECT_EQ(mnemonics->at(0), kMnemonic12);
    }
    EXPECT_THAT(child.Stdout(), HasSubstr(file->ExtendedPublicKeys.at(0)));
  }
}

// A child saves the file in a loop, long and short documents in turns, and
// is killed at random moments: the file on disk is always one of the two
// complete documents.
TEST(SaveCrashTest, KilledWriterLeavesOldOrNewDocument) {
  TempDir dir("qel-keys");
  const std::string path = (dir.Dir() / "keys.json").string();
  // The cipher and the salt are arbitrary bytes, which is enough because this test saves and
  // decodes but does not decrypt.
  File seed = File::New({{{1, 2, 3}, {4, 5}}}, {"kpub"}, 1, 0, false);
  ASSERT_THAT(seed.SetPath(params(), path, true), IsOk());
  ASSERT_THAT(seed.Save(), IsOk());
  auto shortDoc = EncodeDocument(seed);
  ASSERT_THAT(shortDoc, IsOk());
  File longer = seed;
  // Grows the list from 1 key to 201, so the two documents differ widely in length and a mix of
  // them would equal neither. The helper has to write exactly these two documents.
  longer.ExtendedPublicKeys.resize(201, std::string(111, 'k'));
  auto longDoc = EncodeDocument(longer);
  ASSERT_THAT(longDoc, IsOk());

  // The fixed seed gives the same pauses in each run, though the point where the kill lands still
  // depends on the scheduler.
  std::mt19937 rng(12345);
  // In microseconds, so a round waits at most 20 ms.
  std::uniform_int_distribution<int> pause(0, 20000);
  for (int round = 0; round < 15; ++round) {
    ProcessOptions options;
    options.args = {"save-loop", path};
    auto started = Process::Start(QEL_KEYS_TEST_HELPER, options);
    ASSERT_THAT(started, IsOk());
    Process& child = **started;
    // The kill must land among the saves, not while the program is still starting, or the round
    // would test nothing.
    ASSERT_THAT(child.WaitForLine("^saving$", 30s), IsOk()) << child.Output();
    std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
    ASSERT_THAT(child.Signal(SIGKILL), IsOk());
    auto status = child.WaitExit(30s);
    ASSERT_THAT(status, IsOk());
    // Makes sure that the signal ended the child. If it had stopped earlier with an error, an
    // intact file would prove little.
    ASSERT_EQ(status->signal, SIGKILL) << child.Output();

    const std::string text = slurp(path);
    EXPECT_TRUE(text == *shortDoc || text == *longDoc)
        << "round " << round << ": " << text.size() << " bytes";
    // The mode comes from the temporary file that took the name. Names in the folder are not
    // checked here, because a killed writer cannot remove its temporary file.
    EXPECT_EQ(modeOf(path), 0600u);
    ASSERT_THAT(ReadKeysFile(params(), path), IsOk());
  }
}

// A write that fails part way (the file size limit stands in for a full
// disk) leaves the old document and no temporary file.
TEST(SaveCrashTest, FailedWriteLeavesTheOldDocument) {
  TempDir dir("qel-keys");
  const std::string path = (dir.Dir() / "keys.json").string();
  // A short document that fits under the size limit set below, so only the helper's long one
  // fails.
  File seed = File::New({}, {"kpub"}, 1, 0, false);
  ASSERT_THAT(seed.SetPath(params(), path, true), IsOk());
  ASSERT_THAT(seed.Save(), IsOk());
  const std::string before = slurp(path);
  ProcessOptions options;
  // prlimit starts the helper with a limit of 4096 bytes for each file it writes, so the long
  // document breaks off while the temporary file is being filled.
  options.args = {"--fsize=4096", QEL_KEYS_TEST_HELPER, "save-long", path};
  auto started = Process::Start(QEL_PRLIMIT, options);
  ASSERT_THAT(started, IsOk());
  Process& child = **started;
  auto status = child.WaitExit(30s);
  ASSERT_THAT(status, IsOk());
  // Exit code 1 shows that the helper met the error and reported it, instead of being ended by a
  // signal.
  EXPECT_EQ(status->code, 1) << child.Output();
  EXPECT_THAT(child.Stderr(), HasSubstr("cannot write"));
  EXPECT_EQ(slurp(path), before);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.Dir())) names.push_back(e.path().filename());
  // The old document is alone in the folder, so the partly written temporary file was removed on
  // the way out.
  EXPECT_EQ(names, std::vector<std::string>{"keys.json"});
}

}  // namespace
}  // namespace cmd::qelwallet::keys
