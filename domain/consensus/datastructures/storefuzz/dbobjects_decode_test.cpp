// The decoder fuzz entry over its seed corpus and a few hundred random and
// mutated inputs, so that every build exercises it without libFuzzer.

#include "domain/consensus/datastructures/storefuzz/dbobjects_decode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "domain/consensus/database/binaryserialization/binaryserialization.h"
#include "domain/consensus/database/serialization/block.h"
#include "domain/consensus/database/serialization/ghostdag.h"
#include "domain/consensus/database/serialization/utxo.h"
#include "domain/consensus/datastructures/storetestutil/storetestutil.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"
#include "domain/consensus/utils/blockheader/blockheader.h"

namespace domain::consensus::datastructures::storefuzz {
namespace {

namespace ser = database::serialization;
namespace tu = storetestutil;
using Bytes = std::vector<std::uint8_t>;
using tu::H;

// Builds a transaction with one input and one output whose contents vary with i: transaction(2)
// pays 2000 and carries the payload {2, 6}. The fixed fields are non-zero, so they show up in the
// encoding instead of being left out as defaults.
std::shared_ptr<model::externalapi::DomainTransaction> transaction(std::uint8_t i) {
  auto tx = std::make_shared<model::externalapi::DomainTransaction>();
  tx->Version = 1;
  tx->Inputs.push_back({tu::Outpoint(i), {1, 2, i}, 3, 1, tu::Entry(i)});
  tx->Outputs.push_back({1000u * i, {{0x51, i}, 0}});
  tx->LockTime = 4;
  tx->Gas = 5;
  tx->Payload = {i, 6};
  return tx;
}

// The header's numbers are all different, so a header with two of them exchanged would not look
// the same as this one.
model::externalapi::DomainBlock block(std::uint8_t i) {
  model::externalapi::DomainBlock b;
  b.Header = utils::blockheader::NewImmutableBlockHeader(
      1, {model::externalapi::BlockLevelParents({H(1), H(2)})}, H(3), H(4), H(5), 6, 7, 8, 9, 10,
      util::bigint::BigInt(11), H(12));
  b.Transactions = {transaction(i)};
  return b;
}

// One valid encoding of every stored kind.
std::vector<std::pair<std::string, Bytes>> seeds() {
  namespace bin = database::binaryserialization;
  using storeutil::EncodeMessage;
  model::externalapi::AcceptanceData acceptance = tu::Acceptance(1);
  // Swaps in a complete transaction and gives it one UTXO entry, matching its single input, so the
  // seed also covers the nested transaction and entry encodings.
  acceptance[0]->TransactionAcceptanceData[0]->Transaction = transaction(1);
  acceptance[0]->TransactionAcceptanceData[0]->TransactionInputUTXOEntries = {tu::Entry(1)};
  return {
      {"block", EncodeMessage(ser::DomainBlockToDbBlock(block(1)))},
      {"header", EncodeMessage(ser::DomainBlockHeaderToDbBlockHeader(*block(1).Header))},
      {"transaction", EncodeMessage(ser::DomainTransactionToDbTransaction(*transaction(2)))},
      {"ghostdag-data",
       EncodeMessage(ser::BlockGHOSTDAGDataToDBBlockGHOSTDAGData(*tu::GHOSTDAGData(3)))},
      {"ghostdag-data-hash-pair",
       EncodeMessage(ser::BlockGHOSTDAGDataHashPairToDbBlockGhostdagDataHashPair(
           {H(4), tu::GHOSTDAGData(4)}))},
      {"block-relations",
       EncodeMessage(ser::DomainBlockRelationsToDbBlockRelations(tu::Relations(5)))},
      {"reachability-data",
       EncodeMessage(ser::ReachablityDataToDBReachablityData(*tu::Reachability(6)))},
      {"acceptance-data", EncodeMessage(ser::DomainAcceptanceDataToDbAcceptanceData(acceptance))},
      {"utxo-diff", EncodeMessage(std::move(ser::UTXODiffToDBUTXODiff(*tu::Diff(7))).value())},
      {"multiset", EncodeMessage(ser::MultisetToDBMultiset(*tu::MultisetOf(8)))},
      {"utxo-entry", EncodeMessage(ser::UTXOEntryToDBUTXOEntry(*tu::Entry(9)))},
      {"outpoint", EncodeMessage(ser::DomainOutpointToDbOutpoint(tu::Outpoint(10)))},
      {"block-status", EncodeMessage(ser::DomainBlockStatusToDbBlockStatus(
                           model::externalapi::BlockStatus::StatusUTXOValid))},
      {"hash-message", EncodeMessage(ser::DomainHashToDbHash(H(11)))},
      {"tips", EncodeMessage(ser::TipsToDBTips({H(12), H(13)}))},
      {"raw-hashes", bin::SerializeHashes({H(14), H(15)})},
      {"raw-number", bin::SerializeUint64(0x0102030405060708)},
  };
}

// A file that can't be opened yields empty bytes, not an error, because the stream iterator is at
// its end from the start.
Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The order of directory entries is unspecified, so callers must not tie an index to a particular
// seed. A missing directory throws.
std::vector<Bytes> corpus() {
  std::vector<Bytes> out;
  for (const auto& entry : std::filesystem::directory_iterator(QEL_DBOBJECTS_CORPUS)) {
    out.push_back(readFile(entry.path()));
  }
  return out;
}

// Regenerates the seed corpus from the sample values: run
// consensus_storefuzz_test with --gtest_also_run_disabled_tests and
// --gtest_filter='*WriteSeedCorpus'.
TEST(DBObjectsDecodeTest, DISABLED_WriteSeedCorpus) {
  // Each seed's name becomes its file name and an existing file is overwritten. Files of seeds
  // that were renamed or removed stay behind and must be deleted by hand, or the count in
  // SeedsDecode won't match.
  for (const auto& [name, bytes] : seeds()) {
    std::ofstream out(std::filesystem::path(QEL_DBOBJECTS_CORPUS) / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
}

TEST(DBObjectsDecodeTest, SeedsDecode) {
  for (const auto& [name, bytes] : seeds()) {
    EXPECT_GT(DecodeStoredObjects(bytes), 0) << name;
  }
  const auto files = corpus();
  // Adding a kind to seeds() fails here until the corpus is written again. Only the number of
  // files is compared, not their contents.
  EXPECT_EQ(files.size(), seeds().size());
  for (const auto& bytes : files) EXPECT_GT(DecodeStoredObjects(bytes), 0);
}

TEST(DBObjectsDecodeTest, RandomAndMutatedInputsNeverCrash) {
  // A fixed seed repeats the same draws on each run, though the file behind an index still depends
  // on directory order.
  std::mt19937_64 rng(20261221);
  auto byte = [&rng] { return static_cast<std::uint8_t>(rng()); };
  const auto files = corpus();
  // An empty corpus would make the modulo below divide by zero.
  ASSERT_FALSE(files.empty());
  for (int i = 0; i < 400; ++i) {
    Bytes input;
    // Of the 400 inputs, the 100 with i divisible by 4 are pure noise of 0 to 199 bytes. The other
    // 300 start from a valid encoding, so that they get past the parser more often and reach the
    // conversions.
    if (i % 4 == 0) {
      input.resize(rng() % 200);
      for (auto& b : input) b = byte();
    } else {
      input = files[rng() % files.size()];
      const int edits = 1 + static_cast<int>(rng() % 4);
      // Makes one to four edits, stopping early once a truncation has emptied the input, since the
      // position is taken modulo its size.
      for (int e = 0; e < edits && !input.empty(); ++e) {
        const size_t at = rng() % input.size();
        switch (rng() % 4) {
          case 0:
            input[at] = byte();
            break;
          case 1:
            // Flips exactly one bit, so this edit always changes the input, while the random byte
            // above may equal the old one.
            input[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            break;
          case 2:
            // Keeps the bytes before the position: at 0 nothing is left, and at least one byte is
            // always dropped.
            input.resize(at);
            break;
          default:
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), byte());
            break;
        }
      }
    }
    // Rejected input returns normally, so an exception here means a failed round trip or an error
    // that escaped a decoder. The index names the failing draw.
    EXPECT_NO_THROW(DecodeStoredObjects(input)) << "input " << i;
  }
}

}  // namespace
}  // namespace domain::consensus::datastructures::storefuzz
