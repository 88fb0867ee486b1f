/*
 * Checks the one-shot functions against published BLAKE3 vectors, then uses those functions as the
 * reference for the writers. The vectors are read from a JSON file whose path is given by a macro,
 * so that test fails if the file cannot be opened. The other tests cover what the writers add: key
 * padding, buffering, copying, reset and the separation of domains.
 */
#include "domain/consensus/utils/hashes/hashes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "util/hex/hex.h"

namespace domain::consensus::utils::hashes {
namespace {

// The published BLAKE3 vectors: input i is the byte sequence 0,1,...,250,0,...
std::vector<std::uint8_t> vectorInput(size_t length) {
  std::vector<std::uint8_t> in(length);
  for (size_t i = 0; i < length; ++i) in[i] = static_cast<std::uint8_t>(i % 251);
  return in;
}

TEST(Blake3Test, PublishedVectors) {
  std::ifstream file(QEL_BLAKE3_TEST_VECTORS);
  ASSERT_TRUE(file) << "missing " << QEL_BLAKE3_TEST_VECTORS;
  auto json = nlohmann::json::parse(file);
  std::string keyText = json["key"];
  Blake3Key key{};
  // Must stop the test before the copy, since a longer key text would run past the array.
  ASSERT_EQ(keyText.size(), key.size());
  std::copy(keyText.begin(), keyText.end(), key.begin());
  size_t checked = 0;
  for (const auto& c : json["cases"]) {
    size_t length = c["input_len"];
    auto input = vectorInput(length);
    std::string hash = c["hash"], keyed = c["keyed_hash"];
    // The file holds extended output in hex; its first 64 digits are the 32-byte digest.
    EXPECT_EQ(util::hex::Encode(Blake3(input)), hash.substr(0, 64)) << length;
    EXPECT_EQ(util::hex::Encode(Blake3Keyed(key, input)), keyed.substr(0, 64)) << length;
    // Two hex digits make one byte, so half the text length asks for the full extended output.
    EXPECT_EQ(util::hex::Encode(Blake3Extended(&key, input, hash.size() / 2)), keyed) << length;
    // Split writes must give the same digest as one write.
    HashWriter w(key);
    // A length of 1024 splits into 341 and 683 bytes: the first part is buffered, the second
    // overflows the buffer and goes directly to the hasher. Lengths below 3 make the first write
    // empty.
    w.InfallibleWrite(std::span(input).first(length / 3));
    w.InfallibleWrite(std::span(input).subspan(length / 3));
    EXPECT_EQ(util::hex::Encode(w.Sum()), keyed.substr(0, 64)) << length;
    ++checked;
  }
  // A file with few or no cases would otherwise pass without checking much.
  EXPECT_GE(checked, 20u);
}

TEST(HashWriterTest, DomainKeyIsNamePaddedWithZeros) {
  Blake3Key key = DomainKey("BlockHash");
  EXPECT_EQ(std::string(key.begin(), key.begin() + 9), "BlockHash");
  for (size_t i = 9; i < key.size(); ++i) EXPECT_EQ(key[i], 0) << i;
  // The block hash writer is exactly keyed BLAKE3 with that key.
  std::vector<std::uint8_t> data{1, 2, 3};
  auto w = NewBlockHashWriter();
  w.InfallibleWrite(data);
  EXPECT_EQ(w.Sum(), Blake3Keyed(key, data));
}

TEST(HashWriterTest, ResetKeepsKeyAndCopiesAreIndependent) {
  std::vector<std::uint8_t> data{4, 5};
  auto w = NewTransactionHashWriter();
  w.InfallibleWrite(data);
  // The two bytes are still pending here, so the copy has to carry the buffer as well as the
  // hasher state.
  HashWriter copy = w;
  copy.InfallibleWrite(data);
  EXPECT_EQ(w.Sum(), Blake3Keyed(DomainKey("TransactionHash"), data));
  w.Reset();
  w.InfallibleWrite(data);
  EXPECT_EQ(w.Sum(), Blake3Keyed(DomainKey("TransactionHash"), data));
  // The copy holds 4, 5, 4, 5 and the original only 4, 5.
  EXPECT_NE(copy.Sum(), w.Sum());
}

TEST(HashWriterTest, DomainsDiffer) {
  std::vector<std::array<std::uint8_t, 32>> sums;
  // Nothing is written to these writers, so a difference between their digests comes from the key
  // alone.
  for (auto w : {NewBlockHashWriter(), NewTransactionHashWriter(), NewTransactionIDWriter(),
                 NewTransactionSigningHashWriter(), NewMerkleBranchHashWriter(), HashWriter()}) {
    sums.push_back(w.Sum());
  }
  for (size_t i = 0; i < sums.size(); ++i)
    for (size_t j = i + 1; j < sums.size(); ++j) EXPECT_NE(sums[i], sums[j]) << i << "," << j;
}

TEST(HashWriterTest, ProofOfWorkWritersArePlainBlake3) {
  const auto input = vectorInput(80);
  PoWHashWriter pow;
  HeavyHashWriter heavy;
  // Written in pieces, as proof of work writes its fields.
  pow.InfallibleWrite(std::span(input).first(32));
  // The 80 bytes arrive as 32 and 48.
  pow.InfallibleWrite(std::span(input).subspan(32));
  heavy.InfallibleWrite(input);
  EXPECT_EQ(pow.Finalize(), DomainHash(Blake3(input)));
  EXPECT_EQ(heavy.Finalize(), DomainHash(Blake3(input)));
  auto keyed = NewBlockHashWriter();
  keyed.InfallibleWrite(input);
  EXPECT_NE(keyed.Finalize(), pow.Finalize());
}

}  // namespace
}  // namespace domain::consensus::utils::hashes
