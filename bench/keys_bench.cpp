// The keys file: one key derivation with the wallet's Argon2id parameters
// beside the same call made straight into libargon2 on the same inputs; and
// a save with its syncs and rename beside a plain truncating write of the
// same document. In turns, each save in a fresh folder.

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/in_turns.h"
#include "cmd/qelwallet/keys/document.h"
#include "cmd/qelwallet/keys/keys.h"
#include "domain/dagconfig/params.h"
#include "util/testutil/temp_dir.h"

namespace {

namespace keys = cmd::qelwallet::keys;

const std::string kPassword = "a password of ordinary length";

void BM_KeysDeriveKeyInTurns(benchmark::State& state) {
  const std::vector<std::uint8_t> salt(keys::kSaltBytes, 0x42);
  keys::Key key{};
  keys::Key direct{};
  benchutil::RunInTurns(
      state,
      [&] {
        return benchutil::SecondsOf([&] {
          if (!keys::DeriveKey(kPassword, salt, keys::kDefaultNumThreads, key).has_value()) {
            state.SkipWithError("derivation failed");
          }
        });
      },
      [&] {
        return benchutil::SecondsOf([&] {
          if (argon2id_hash_raw(1, 65536, 8, kPassword.data(), kPassword.size(), salt.data(),
                                salt.size(), direct.data(), direct.size()) != ARGON2_OK) {
            state.SkipWithError("libargon2 failed");
          }
        });
      });
  if (key != direct) state.SkipWithError("the keys differ");
}
BENCHMARK(BM_KeysDeriveKeyInTurns)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

// A wallet of three cosigners: the document of a common multisig file.
keys::File sampleFile() {
  std::vector<keys::EncryptedMnemonic> mnemonics(
      1, {std::vector<std::uint8_t>(24 + 200 + 16, 0xcd), std::vector<std::uint8_t>(16, 0x11)});
  return keys::File::New(std::move(mnemonics), std::vector<std::string>(3, std::string(111, 'k')),
                         2, 0, false);
}

void BM_KeysSaveInTurns(benchmark::State& state) {
  const keys::File sample = sampleFile();
  const std::string document = keys::EncodeDocument(sample).value();
  benchutil::RunInTurns(
      state,
      [&] {
        util::testutil::TempDir dir("qel-bench");
        keys::File file = sample;
        if (!file.SetPath(domain::dagconfig::SimnetParams(), dir.Path() + "/keys.json", true)
                 .has_value()) {
          state.SkipWithError("path refused");
        }
        return benchutil::SecondsOf([&] {
          if (!file.Save().has_value()) state.SkipWithError("save failed");
        });
      },
      [&] {
        util::testutil::TempDir dir("qel-bench");
        const std::string path = dir.Path() + "/keys.json";
        return benchutil::SecondsOf([&] {
          const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (fd < 0 ||
              ::write(fd, document.data(), document.size()) !=
                  static_cast<ssize_t>(document.size()) ||
              ::close(fd) != 0) {
            state.SkipWithError("plain write failed");
          }
        });
      },
      benchmark::kMicrosecond);
}
BENCHMARK(BM_KeysSaveInTurns)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(100);

}  // namespace
