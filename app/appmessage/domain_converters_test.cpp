/*
 * Converts domain values to their P2P message forms and back, and compares the results by value,
 * by hash and, where copying matters, by address. The small builders at the top feed each other:
 * hashOf supplies the hashes of headers and transactions, and those are put together into blocks,
 * trusted data and pruning proofs. The sample values are chosen so that a swapped, truncated or
 * reordered field changes the outcome. What a conversion is meant to drop is asserted separately,
 * because the equality checks do not notice it.
 */
#include "app/appmessage/domain_converters.h"

#include <gtest/gtest.h>

#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/consensus/utils/utxo/utxo.h"

namespace app::appmessage {
namespace {

namespace consensushashing = domain::consensus::utils::consensushashing;
namespace subnetworks = domain::consensus::utils::subnetworks;
namespace utxo = domain::consensus::utils::utxo;
using externalapi::DomainHash;

// Byte 0 holds b and byte 31 its complement, so hashOf(1) starts with 0x01 and ends with 0xfe.
// Different arguments give different hashes, and a hash copied in reverse byte order would no
// longer match.
DomainHash hashOf(std::uint8_t b) {
  externalapi::HashArray a{};
  a[0] = b;
  a[31] = static_cast<std::uint8_t>(~b);
  return DomainHash(a);
}

// Only the nonce varies between calls, so tests tell headers apart by it. The two parent levels
// have different lengths, the timestamp has a part below one second, and the blue work has 19
// hexadecimal digits, more than 64 bits hold; losing any of these in a conversion would show.
externalapi::BlockHeaderPtr domainHeader(std::uint64_t nonce) {
  return domain::consensus::utils::blockheader::NewImmutableBlockHeader(
      1,
      {externalapi::BlockLevelParents{hashOf(1), hashOf(2)},
       externalapi::BlockLevelParents{hashOf(3)}},
      hashOf(4), hashOf(5), hashOf(6), 1700000000123, 0x1e7fffff, nonce, 77, 66,
      util::bigint::BigInt::FromString("123456789abcdef0123", 16).value(), hashOf(7));
}

// A transaction with everything the message form drops filled in.
std::shared_ptr<externalapi::DomainTransaction> domainTransaction(std::uint8_t seed,
                                                                  bool coinbase) {
  auto tx = std::make_shared<externalapi::DomainTransaction>();
  tx->Version = 0;
  // A coinbase transaction keeps an empty input list.
  if (!coinbase) {
    externalapi::DomainTransactionInput in;
    in.PreviousOutpoint = {externalapi::DomainTransactionID(hashOf(seed)), seed};
    in.SignatureScript = {seed, 0x51};
    // This does not fit in 32 bits, so a narrowed sequence would change the transaction.
    in.Sequence = 0xfffffffffffffffe;
    in.SigOpCount = 1;
    in.UTXOEntry = utxo::NewUTXOEntry(1000, {{0x76, seed}, 0}, false, 12);
    tx->Inputs.push_back(in);
    // Both inputs start out the same, and the index of the second then becomes 9. With the seeds
    // used here the two differ by index alone, which lets a test see that the input order is kept.
    tx->Inputs.push_back(in);
    tx->Inputs[1].PreviousOutpoint.Index = 9;
  }
  tx->Outputs.push_back({500, {{0xaa, seed}, 0}});
  // An empty script with a nonzero version: the version must survive although there are no script
  // bytes.
  tx->Outputs.push_back({400, {{}, 3}});
  tx->LockTime = 5;
  tx->SubnetworkID = coinbase ? subnetworks::SubnetworkIDCoinbase : subnetworks::SubnetworkIDNative;
  tx->Gas = 0;
  tx->Payload = coinbase ? std::vector<std::uint8_t>{1, 2, 3} : std::vector<std::uint8_t>{};
  tx->Fee = 100;
  tx->Mass = 2000;
  consensushashing::TransactionID(*tx);  // fills the cached ID
  return tx;
}

TEST(DomainConvertersTest, BlockRoundTrip) {
  externalapi::DomainBlock block;
  block.Header = domainHeader(42);
  // The coinbase goes first because the test looks for it at index 0 of the message.
  block.Transactions = {domainTransaction(1, true), domainTransaction(2, false),
                        domainTransaction(3, false)};

  MsgBlock msg = DomainBlockToMsgBlock(block);
  EXPECT_EQ(msg.MessageNumber(), 0u);
  EXPECT_EQ(msg.Header.Timestamp.UnixMilliseconds(), 1700000000123);
  EXPECT_EQ(msg.Header.Nonce, 42u);
  EXPECT_EQ(msg.Header.Parents.size(), 2u);
  EXPECT_EQ(msg.Header.BlueWork, block.Header->BlueWork());
  ASSERT_EQ(msg.Transactions.size(), 3u);
  EXPECT_TRUE(msg.Transactions[0].IsCoinBase());
  // The message computes its own header hash, which has to agree with the consensus hash, or two
  // nodes would name the same block differently.
  EXPECT_EQ(msg.Header.BlockHash(), consensushashing::HeaderHash(*block.Header));

  externalapi::DomainBlock back = MsgBlockToDomainBlock(msg);
  EXPECT_TRUE(back.Equal(block));
  EXPECT_TRUE(back.Header->Equal(block.Header.get()));
  EXPECT_EQ(consensushashing::BlockHash(back), consensushashing::BlockHash(block));
  ASSERT_EQ(back.Transactions.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // The converted transactions arrive without a cached ID, so theirs is computed from the
    // converted fields and would differ if one that counts for the ID had changed.
    EXPECT_EQ(consensushashing::TransactionID(*back.Transactions[i]),
              consensushashing::TransactionID(*block.Transactions[i]));
  }
}

TEST(DomainConvertersTest, TransactionLosesOnlyWhatTheMessageCannotCarry) {
  auto tx = domainTransaction(8, false);
  MsgTx msg = DomainTransactionToMsgTx(*tx);
  // An empty domain payload becomes a payload that is present but empty, not an absent one.
  ASSERT_TRUE(msg.Payload.has_value());
  EXPECT_TRUE(msg.Payload->empty());
  EXPECT_EQ(msg.TxID(), consensushashing::TransactionID(*tx));
  EXPECT_EQ(msg.TxHash(), consensushashing::TransactionHash(*tx));
  // Copied, not shared.
  EXPECT_NE(msg.TxIn[0].SignatureScript.data(), tx->Inputs[0].SignatureScript.data());
  EXPECT_NE(msg.TxOut[0].ScriptPubKey.Script.data(), tx->Outputs[0].ScriptPublicKey.Script.data());

  externalapi::DomainTransaction back = MsgTxToDomainTransaction(msg);
  // Equality holds although the fee of 100, the mass of 2000 and the UTXO entries are gone, so
  // each of these losses needs its own check below.
  EXPECT_TRUE(back.Equal(*tx));
  EXPECT_EQ(back.Fee, 0u);
  EXPECT_EQ(back.Mass, 0u);
  // This has to run before anything asks for the ID of this transaction, since computing the ID
  // also caches it.
  EXPECT_FALSE(back.ID.Get().has_value());
  ASSERT_EQ(back.Inputs.size(), 2u);
  for (const auto& in : back.Inputs) EXPECT_EQ(in.UTXOEntry, nullptr);
  EXPECT_EQ(back.Inputs[1].PreviousOutpoint.Index, 9u);
  EXPECT_EQ(back.Outputs[1].ScriptPublicKey.Version, 3u);

  // A message without payload gives an empty one.
  msg.Payload.reset();
  EXPECT_TRUE(MsgTxToDomainTransaction(msg).Payload.empty());
  // An absent payload and an empty one give the same transaction ID, so the round trip does not
  // change a transaction's identity.
  EXPECT_EQ(msg.TxID(), consensushashing::TransactionID(*tx));
}

TEST(DomainConvertersTest, UTXOPairsBothWays) {
  // The two pairs differ in every field, down to an empty script with version 1, so mixed-up
  // entries would be noticed.
  std::vector<externalapi::OutpointAndUTXOEntryPair> domainPairs = {
      {{externalapi::DomainTransactionID(hashOf(1)), 0},
       utxo::NewUTXOEntry(10, {{1, 2}, 0}, true, 5)},
      {{externalapi::DomainTransactionID(hashOf(2)), 7}, utxo::NewUTXOEntry(20, {{}, 1}, false, 6)},
  };
  auto msgPairs = DomainOutpointAndUTXOEntryPairsToOutpointAndUTXOEntryPairs(domainPairs);
  ASSERT_EQ(msgPairs.size(), 2u);
  EXPECT_EQ(msgPairs[1].Outpoint.Index, 7u);
  EXPECT_EQ(msgPairs[0].UTXOEntry.Amount, 10u);
  EXPECT_TRUE(msgPairs[0].UTXOEntry.IsCoinbase);
  EXPECT_EQ(msgPairs[1].UTXOEntry.BlockDAAScore, 6u);

  auto back = OutpointAndUTXOEntryPairsToDomainOutpointAndUTXOEntryPairs(msgPairs);
  ASSERT_EQ(back.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back[i].Outpoint, domainPairs[i].Outpoint);
    EXPECT_TRUE(back[i].UTXOEntry->Equal(*domainPairs[i].UTXOEntry));
    // This compares pointers, where the line above compares contents: the entry that comes back is
    // equal but a separate object.
    EXPECT_NE(back[i].UTXOEntry, domainPairs[i].UTXOEntry);
  }
}

TEST(DomainConvertersTest, GHOSTDAGData) {
  BlockGHOSTDAGData msg;
  msg.BlueScore = 3;
  msg.BlueWork = util::bigint::BigInt(99);
  msg.MergeSetBlues = {hashOf(1), hashOf(2)};
  msg.MergeSetReds = {hashOf(3)};
  // A later entry for the same blue hash wins.
  msg.BluesAnticoneSizes = {{hashOf(1), 4}, {hashOf(2), 1}, {hashOf(1), 6}};

  auto domainData = ghostdagDataToDomainGHOSTDAGData(msg);
  // The message has no selected parent yet, and the domain side must report none instead of a zero
  // hash.
  EXPECT_FALSE(domainData->SelectedParent().has_value());
  EXPECT_EQ(domainData->BlueScore(), 3u);
  EXPECT_EQ(domainData->BlueWork(), util::bigint::BigInt(99));
  // Three entries for two distinct hashes leave two in the map: the size 4 of hashOf(1) is
  // replaced by 6.
  ASSERT_EQ(domainData->BluesAnticoneSizes().size(), 2u);
  EXPECT_EQ(domainData->BluesAnticoneSizes().at(hashOf(1)), 6);
  EXPECT_EQ(domainData->BluesAnticoneSizes().at(hashOf(2)), 1);

  msg.SelectedParent = hashOf(9);
  BlockGHOSTDAGData again = domainGHOSTDAGDataGHOSTDAGData(*ghostdagDataToDomainGHOSTDAGData(msg));
  EXPECT_EQ(again.SelectedParent, hashOf(9));
  EXPECT_EQ(again.MergeSetBlues, msg.MergeSetBlues);
  EXPECT_EQ(again.MergeSetReds, msg.MergeSetReds);
  // The message still lists three entries, but it passed through the domain map, so only two
  // return.
  EXPECT_EQ(again.BluesAnticoneSizes.size(), 2u);

  auto pair = GHOSTDAGHashPairToDomainGHOSTDAGHashPair({hashOf(5), msg});
  EXPECT_EQ(pair.Hash, hashOf(5));
  EXPECT_EQ(pair.GHOSTDAGData->SelectedParent(), hashOf(9));
}

TEST(DomainConvertersTest, TrustedData) {
  // One GHOSTDAG value serves both window entries and the hash pair; the window entries differ
  // only in the nonces of their headers, 1 and 2.
  auto data = externalapi::NewBlockGHOSTDAGData(1, util::bigint::BigInt(2), hashOf(3), {hashOf(3)},
                                                {}, {{hashOf(3), 0}});
  std::vector<std::shared_ptr<externalapi::TrustedDataDataDAAHeader>> window = {
      std::make_shared<externalapi::TrustedDataDataDAAHeader>(
          externalapi::TrustedDataDataDAAHeader{domainHeader(1), data}),
      std::make_shared<externalapi::TrustedDataDataDAAHeader>(
          externalapi::TrustedDataDataDAAHeader{domainHeader(2), data}),
  };
  std::vector<std::shared_ptr<externalapi::BlockGHOSTDAGDataHashPair>> pairs = {
      std::make_shared<externalapi::BlockGHOSTDAGDataHashPair>(
          externalapi::BlockGHOSTDAGDataHashPair{hashOf(8), data}),
  };
  auto msg = DomainTrustedDataToTrustedData(window, pairs);
  ASSERT_EQ(msg->DAAWindow.size(), 2u);
  ASSERT_EQ(msg->GHOSTDAGData.size(), 1u);
  EXPECT_EQ(msg->GHOSTDAGData[0].Hash, hashOf(8));
  // Taking the second entry also shows that the window keeps its order.
  auto entry = TrustedDataDataDAABlockV4ToTrustedDataDataDAAHeader(msg->DAAWindow[1]);
  EXPECT_TRUE(entry.Header->Equal(window[1]->Header.get()));
  EXPECT_EQ(entry.GHOSTDAGData->SelectedParent(), hashOf(3));

  externalapi::DomainBlock block{domainHeader(3), {domainTransaction(1, true)}};
  // The index lists have different lengths, so exchanging the two would be noticed.
  auto v4 = DomainBlockWithTrustedDataToBlockWithTrustedDataV4(block, {0, 1}, {0});
  EXPECT_EQ(v4->DAAWindowIndices, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(v4->GHOSTDAGDataIndices, (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(MsgBlockToDomainBlock(v4->Block).Equal(block));
}

TEST(DomainConvertersTest, PruningPointProofKeepsEmptyLevels) {
  externalapi::PruningPointProof proof;
  // The empty level sits between two filled ones. Were it dropped, the header with nonce 3 would
  // move from level 2 to level 1 and its position would no longer say which level it proves.
  proof.Headers = {{domainHeader(1), domainHeader(2)}, {}, {domainHeader(3)}};
  auto msg = DomainPruningPointProofToMsgPruningPointProof(proof);
  ASSERT_EQ(msg->Headers.size(), 3u);
  EXPECT_EQ(msg->Headers[0].size(), 2u);
  EXPECT_TRUE(msg->Headers[1].empty());
  EXPECT_EQ(msg->Headers[2].size(), 1u);

  auto back = MsgPruningPointProofToDomainPruningPointProof(*msg);
  ASSERT_EQ(back.Headers.size(), 3u);
  EXPECT_TRUE(back.Headers[1].empty());
  EXPECT_TRUE(back.Headers[2][0]->Equal(proof.Headers[2][0].get()));
  EXPECT_EQ(back.Headers[0][1]->Nonce(), 2u);

  // Even a proof made only of empty levels keeps its level count in both directions.
  MsgPruningPointProof onlyEmpty;
  onlyEmpty.Headers = {{}, {}};
  auto domainEmpty = MsgPruningPointProofToDomainPruningPointProof(onlyEmpty);
  EXPECT_EQ(domainEmpty.Headers.size(), 2u);
  EXPECT_EQ(DomainPruningPointProofToMsgPruningPointProof(domainEmpty)->Headers.size(), 2u);
}

}  // namespace
}  // namespace app::appmessage
