// Verbose data, the difficulty ratio and chain changes with their accepted
// transactions.

#include "app/rpc/rpccontext/verbosedata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/appmessage/rpc_domain_converters.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensusreference/testfixtures/fake_consensus.h"
#include "util/difficulty/difficulty.h"
#include "util/testutil/result_matchers.h"

namespace app::rpc::rpccontext {
namespace {

namespace consensushashing = domain::consensus::utils::consensushashing;
using util::bigint::BigInt;
using util::testutil::ErrorIs;
using util::testutil::ErrorText;
using util::testutil::IsOk;

// Shifts a BigInt rather than a machine word, so exponents past 63 stay exact; the cases below go
// up to 2^1000.
BigInt pow2(std::uint64_t n) { return BigInt(1) << n; }

TEST(BigRatToFloat64, RoundsToNearestEven) {
  struct ratCase {
    const char* name;
    BigInt num;
    BigInt den;
    double want;
  };
  // Between 2^54 and 2^55 neighbouring doubles are 4 apart, so +2 and +6 are exact ties: +2 goes
  // down to 2^54, +6 goes up to +8, because +4 has an odd mantissa. For the remainder case, (3 *
  // 2^54 + 7) / 3 is 2^54 + 2 + 1/3: the whole quotient alone looks like a tie and would go down,
  // and the leftover third has to push it up to +4.
  const std::vector<ratCase> cases = {
      // Above the halfway point between 2^54 and 2^54+4: a truncating
      // conversion gives 2^54.
      {"above half, truncation differs", pow2(54) + 3, 1, std::ldexp(1.0, 54) + 4},
      {"halfway to an even mantissa below", pow2(54) + 2, 1, std::ldexp(1.0, 54)},
      {"halfway to an even mantissa above", pow2(54) + 6, 1, std::ldexp(1.0, 54) + 8},
      // The remainder of the division decides: just above the halfway point.
      {"remainder past half", BigInt(3) * pow2(54) + 7, 3, std::ldexp(1.0, 54) + 4},
      // 2^255 - 1 is not a double; the nearest one is 2^255, the truncated
      // one 2^255 - 2^202.
      {"a large maximum target", pow2(255) - 1, 1, std::ldexp(1.0, 255)},
      {"a quotient below one", 1, 3, 1.0 / 3.0},
      {"two thirds", 2, 3, 2.0 / 3.0},
      {"a tenth", 1, 10, 0.1},
      {"ten sevenths", 10, 7, 10.0 / 7.0},
      {"a huge denominator", 1, pow2(1000), std::ldexp(1.0, -1000)},
      {"zero", 0, 5, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared without a tolerance, since an error of one unit in the last place is what these
    // cases look for.
    EXPECT_EQ(bigRatToFloat64(c.num, c.den), c.want);
  }
}

TEST(GetDifficultyRatio, TwoDecimalsHalvesAwayFromZero) {
  const std::uint32_t bits = 0x1d00ffff;
  // Decoded from the same bits the function receives, so a PowMax written as a multiple of this
  // target gives a ratio known in advance. The target is 0xffff shifted left by 208 bits, hence
  // the divisions by 8 below leave no remainder and the halves are exact.
  const BigInt target = util::difficulty::CompactToBig(bits);
  struct ratioCase {
    const char* name;
    BigInt powMax;
    double want;
  };
  // 9/8 is 1.125, which rounding to even would turn into 1.12. 3/8 is 0.375 and becomes 0.38 under
  // both rules, so that case only rules out truncation.
  const std::vector<ratioCase> cases = {
      {"equal", target, 1.0},
      // 12.5 hundredths: a rounding to even would give 0.12.
      {"an eighth, exactly halfway", target / 8, 0.13},
      {"nine eighths, exactly halfway", target * 9 / 8, 1.13},
      {"three eighths, exactly halfway", target * 3 / 8, 0.38},
      {"a third", target / 3, 0.33},
      {"two thousand", target * 2000, 2000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so one PowMax does not carry over to the next.
    domain::dagconfig::Params params = domain::dagconfig::SimnetParams();
    params.PowMax = c.powMax;
    EXPECT_EQ(GetDifficultyRatio(bits, params), c.want);
  }
  // No valid header has a target of zero; it must not divide by it.
  EXPECT_EQ(GetDifficultyRatio(0, domain::dagconfig::SimnetParams()), 0.0);
}

// A consensus that answers acceptance-data queries and counts them: each
// chain block merged one block of two transactions, the second rejected.
class acceptanceConsensus final : public domain::consensusreference::testfixtures::FakeConsensus {
 public:
  // Returns one entry per requested hash, in the order asked, which lets the conversion pair the
  // answers with the added blocks by position.
  util::errors::Result<std::vector<AcceptanceData>> GetBlocksAcceptanceData(
      const std::vector<DomainHash>& hashes) override {
    // Recorded before the failure check, so the call that fails is counted too.
    calls.push_back(hashes.size());
    if (failOnCall && calls.size() == *failOnCall) {
      return util::errors::Error::New("acceptance data store failed");
    }
    std::vector<AcceptanceData> out;
    for (const auto& hash : hashes) {
      auto merged = std::make_shared<externalapi::BlockAcceptanceData>();
      merged->BlockHash = hash;
      for (int i = 0; i < 2; ++i) {
        auto tx = std::make_shared<externalapi::DomainTransaction>();
        // The chain block's hash in the payload and the index in the lock time give each
        // transaction content of its own, so that an ID listed under another block, or the
        // rejected one, can be told apart.
        tx->Payload = hash.ByteSlice();
        tx->LockTime = static_cast<std::uint64_t>(i);
        auto data = std::make_shared<externalapi::TransactionAcceptanceData>();
        data->Transaction = tx;
        data->IsAccepted = i == 0;
        merged->TransactionAcceptanceData.push_back(data);
      }
      out.push_back({merged});
    }
    return out;
  }

  // Rebuilds the transaction with index 0, the accepted one, to get its expected ID. It has to set
  // the same fields as the loop in GetBlocksAcceptanceData; a field added there and not here makes
  // the IDs differ.
  static std::string acceptedID(const DomainHash& hash) {
    externalapi::DomainTransaction tx;
    tx.Payload = hash.ByteSlice();
    return consensushashing::TransactionID(tx).String();
  }

  std::vector<std::size_t> calls;
  // Counted from 1: a value of 2 lets the first query through and fails the second. Empty means
  // that no query fails.
  std::optional<std::size_t> failOnCall;
};

// Writes n into the first four bytes, lowest byte first, and leaves the others zero, so different
// numbers give different hashes. For 9000, which is 0x2328, the bytes start 28 23 00 00.
externalapi::DomainHash hashOf(std::uint32_t n) {
  externalapi::HashArray bytes{};
  for (int i = 0; i < 4; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return externalapi::DomainHash(bytes);
}

TEST(ChainChanges, AcceptedIDsInChunksOfAThousand) {
  externalapi::SelectedChainPath path;
  // Not a multiple of 1000, so the last query has to be a short one.
  for (std::uint32_t i = 0; i < 2500; ++i) path.Added.push_back(hashOf(i));
  // Numbers outside the added range, so a mix-up of the two lists would show. They also must not
  // reach the acceptance queries, whose sizes add up to the 2500 added blocks.
  path.Removed = {hashOf(9000), hashOf(9001)};

  acceptanceConsensus consensus;
  auto message = ConvertVirtualSelectedParentChainChangesToChainChangedNotificationMessage(
      consensus, path, true);
  ASSERT_THAT(message, IsOk());
  EXPECT_EQ(consensus.calls, (std::vector<std::size_t>{1000, 1000, 500}));
  const auto& m = **message;
  ASSERT_EQ(m.AcceptedTransactionIDs.size(), 2500u);
  ASSERT_EQ(m.AddedChainBlockHashes.size(), 2500u);
  EXPECT_EQ(m.RemovedChainBlockHashes,
            (std::vector<std::string>{hashOf(9000).String(), hashOf(9001).String()}));
  // The step visits 0, 499, 998, 1497, 1996 and 2495, which touches all three chunks; a position
  // counted from the start of a chunk instead of the whole list would fail from 1497 on.
  for (std::uint32_t i = 0; i < 2500; i += 499) {
    EXPECT_EQ(m.AddedChainBlockHashes[i], hashOf(i).String());
    EXPECT_EQ(m.AcceptedTransactionIDs[i].AcceptingBlockHash, hashOf(i).String());
    // The rejected transaction of the merged block is left out.
    EXPECT_EQ(m.AcceptedTransactionIDs[i].AcceptedTransactionIDs,
              std::vector<std::string>{acceptanceConsensus::acceptedID(hashOf(i))});
  }

  // Without accepted IDs the consensus is not asked.
  acceptanceConsensus unasked;
  auto bare = ConvertVirtualSelectedParentChainChangesToChainChangedNotificationMessage(
      unasked, path, false);
  ASSERT_THAT(bare, IsOk());
  EXPECT_TRUE(unasked.calls.empty());
  EXPECT_TRUE((*bare)->AcceptedTransactionIDs.empty());
  EXPECT_EQ((*bare)->AddedChainBlockHashes.size(), 2500u);

  // A failing chunk fails the whole conversion.
  acceptanceConsensus failing;
  failing.failOnCall = 2;
  EXPECT_THAT(ConvertVirtualSelectedParentChainChangesToChainChangedNotificationMessage(failing,
                                                                                        path, true),
              ErrorText("acceptance data store failed"));
  // Two and not three: after the failure the last 500 blocks are not asked for.
  EXPECT_EQ(failing.calls.size(), 2u);
}

// GoogleTest builds a new fixture object for each test, so each starts with its own harness and no
// blocks from another test.
struct VerboseDataTest : ::testing::Test {
  domain::consensus::testharness::Harness h;
};

TEST_F(VerboseDataTest, BlockAndTransactions) {
  // Until a coinbase output is mature.
  auto spendable = h.Spendable();
  // Mines one block per round until something can be spent. The bound keeps a chain that never
  // matures from looping forever, and a failed Spendable ends the loop as well, to be reported by
  // the assertion after it.
  for (int i = 0; i < 100 && spendable && spendable->empty(); ++i) {
    ASSERT_THAT(h.MineAndInsert(), IsOk());
    spendable = h.Spendable();
  }
  ASSERT_THAT(spendable, IsOk());
  ASSERT_FALSE(spendable->empty());
  auto tx =
      std::make_shared<externalapi::DomainTransaction>(h.Spend({spendable->front()}, 2, 1000));
  // The coinbase takes index 0 of the mined block, which is why the spend is looked up at index 1
  // below.
  auto block = h.MineAndInsert({tx});
  ASSERT_THAT(block, IsOk());

  auto rpcBlock = appmessage::DomainBlockToRPCBlock(*block);
  // No domain block is passed, so the function has to fetch the block by itself; the call for the
  // parent further down covers the other path.
  ASSERT_THAT(PopulateBlockWithVerboseData(h.Consensus(), h.Params(), rpcBlock, *block->Header,
                                           nullptr, true),
              IsOk());
  ASSERT_TRUE(rpcBlock.VerboseData.has_value());
  const auto& v = *rpcBlock.VerboseData;
  const auto hash = consensushashing::HeaderHash(*block->Header);
  EXPECT_EQ(v.Hash, hash.String());
  EXPECT_TRUE(v.IsChainBlock);
  EXPECT_FALSE(v.IsHeaderOnly);
  EXPECT_FALSE(v.SelectedParentHash.empty());
  // The tip's children are what the consensus's relations hold (the
  // virtual may count); the parent gets the tip as a child, below.
  EXPECT_EQ(v.MergeSetBluesHashes.size(), 1u);
  // This shows that the header's bits and the network's parameters reach the ratio; the values of
  // the ratio have their own test above.
  EXPECT_EQ(v.Difficulty, GetDifficultyRatio(block->Header->Bits(), h.Params()));
  ASSERT_EQ(v.TransactionIDs.size(), 2u);
  EXPECT_EQ(v.TransactionIDs[1], consensushashing::TransactionID(*tx).String());

  ASSERT_EQ(rpcBlock.Transactions.size(), 2u);
  const auto& spend = rpcBlock.Transactions[1];
  ASSERT_TRUE(spend.VerboseData.has_value());
  EXPECT_EQ(spend.VerboseData->TransactionID, v.TransactionIDs[1]);
  EXPECT_EQ(spend.VerboseData->Hash, consensushashing::TransactionHash(*tx).String());
  EXPECT_GT(spend.VerboseData->Mass, 0u);
  EXPECT_EQ(spend.VerboseData->BlockHash, hash.String());
  EXPECT_EQ(spend.VerboseData->BlockTime,
            static_cast<std::uint64_t>(block->Header->TimeInMilliseconds()));
  ASSERT_TRUE(spend.Inputs[0].VerboseData.has_value());
  ASSERT_TRUE(spend.Outputs[0].VerboseData.has_value());
  EXPECT_EQ(spend.Outputs[0].VerboseData->ScriptPublicKeyType, "pubkey");
  EXPECT_THAT(spend.Outputs[0].VerboseData->ScriptPublicKeyAddress,
              ::testing::StartsWith(std::string(util::String(h.Params().Prefix)) + ":"));

  // The parent now has a child, and the domain block given is used as is.
  const auto parentHash = block->Header->DirectParents().front();
  auto parent = h.Consensus().GetBlock(parentHash);
  ASSERT_THAT(parent, IsOk());
  // GetBlock can succeed without a block, so the optional is checked as well before the double
  // dereference below.
  ASSERT_TRUE(parent->has_value());
  auto rpcParent = appmessage::DomainBlockToRPCBlock(**parent);
  ASSERT_THAT(PopulateBlockWithVerboseData(h.Consensus(), h.Params(), rpcParent, *(*parent)->Header,
                                           &**parent, false),
              IsOk());
  EXPECT_THAT(rpcParent.VerboseData->ChildrenHashes, ::testing::Contains(hash.String()));
  // Without the flag the transactions stay in the RPC block and just lack verbose data.
  EXPECT_FALSE(rpcParent.Transactions[0].VerboseData.has_value());
}

TEST_F(VerboseDataTest, UnknownBlockIsInvalid) {
  // Built but not inserted, so the consensus has no record of this block, and verbose data treats
  // that like an invalid one.
  auto block = h.BuildBlock({});
  ASSERT_THAT(block, IsOk());
  auto rpcBlock = appmessage::DomainBlockToRPCBlock(*block);
  auto populated = PopulateBlockWithVerboseData(h.Consensus(), h.Params(), rpcBlock, *block->Header,
                                                nullptr, true);
  EXPECT_THAT(populated, ErrorIs(ErrBuildBlockVerboseDataInvalidBlock()));
  EXPECT_THAT(populated, ErrorText("cannot build verbose data for invalid block: "
                                   "ErrBuildBlockVerboseDataInvalidBlock"));
  // The failure leaves the record unset, not partly filled.
  EXPECT_FALSE(rpcBlock.VerboseData.has_value());
}

TEST_F(VerboseDataTest, OutputScriptsWithoutAddress) {
  struct outputCase {
    const char* name;
    std::string script;
    std::uint16_t version;
  };
  // 51 is a valid script that pays to no address, and 4c announces a push whose length byte is
  // missing. The last case repeats the first script under version 1, so there the version alone
  // decides. All three are answers, not errors.
  const std::vector<outputCase> cases = {
      {"OP_TRUE", "51", 0},
      {"a push that does not parse", "4c", 0},
      {"an unknown script version", "51", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    appmessage::RPCTransaction tx;
    tx.SubnetworkID = std::string(40, '0');
    // The output starts without verbose data, so finding it afterwards proves that the call filled
    // it in.
    tx.Outputs.push_back({5, {c.version, c.script}, std::nullopt});
    ASSERT_THAT(PopulateTransactionWithVerboseData(h.Consensus(), h.Params(), tx, nullptr), IsOk());
    ASSERT_TRUE(tx.Outputs[0].VerboseData.has_value());
    EXPECT_EQ(tx.Outputs[0].VerboseData->ScriptPublicKeyType, "nonstandard");
    EXPECT_EQ(tx.Outputs[0].VerboseData->ScriptPublicKeyAddress, "");
    // A mempool transaction has no block.
    EXPECT_EQ(tx.VerboseData->BlockHash, "");
    EXPECT_EQ(tx.VerboseData->BlockTime, 0u);
  }
  appmessage::RPCTransaction bad;
  bad.SubnetworkID = std::string(40, '0');
  // Unlike 4c above, zz is not hex at all: there are no script bytes to classify, so the
  // conversion fails instead of reporting a nonstandard script.
  bad.Outputs.push_back({5, {0, "zz"}, std::nullopt});
  EXPECT_THAT(PopulateTransactionWithVerboseData(h.Consensus(), h.Params(), bad, nullptr),
              ::testing::Not(IsOk()));
}

}  // namespace
}  // namespace app::rpc::rpccontext
