/*
 * Checks that consensus objects survive being written to stored messages and read back, and that
 * damaged messages are refused with an exact error text. The round-trip tests convert a sample in
 * both directions and compare the result with the original. The refusal test starts from valid or
 * empty messages, alters them and runs the reader from a table. The samples are built anew on each
 * call, so no test sees another's changes.
 */
#include <gtest/gtest.h>

#include <functional>

#include "domain/consensus/database/serialization/block.h"
#include "domain/consensus/database/serialization/ghostdag.h"
#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/reachabilitydata/reachabilitydata.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"

namespace domain::consensus::database::serialization {
namespace {

using model::externalapi::BlockLevelParents;

// Sets the first byte to b and leaves the other 31 zero, which gives short, distinct hashes.
DomainHash h(std::uint8_t b) { return DomainHash(model::externalapi::HashArray{b}); }

// The values are picked to expose losses: an empty level between two filled ones, a negative
// number, and a big number, 256, whose big-endian form ends in a zero byte.
std::shared_ptr<const BlockHeader> sampleHeader() {
  return utils::blockheader::NewImmutableBlockHeader(
      3, {BlockLevelParents({h(1), h(2)}), BlockLevelParents(), BlockLevelParents({h(3)})}, h(4),
      h(5), h(6), -5, 0x1d00ffff, 99, 10, 9, util::bigint::BigInt(256), h(7));
}

// Fee and Mass are set to nonzero values so that a round trip can show they are not stored.
// SigOpCount is 255, the largest count the reader accepts.
std::shared_ptr<DomainTransaction> sampleTransaction() {
  auto tx = std::make_shared<DomainTransaction>();
  tx->Version = 1;
  model::externalapi::DomainTransactionInput in;
  in.PreviousOutpoint = {DomainTransactionID(h(8)), 300};
  in.SignatureScript = {1, 2};
  in.Sequence = 4;
  in.SigOpCount = 255;
  tx->Inputs = {in};
  tx->Outputs = {{5, {{0xac}, 2}}};
  tx->LockTime = 6;
  tx->SubnetworkID = utils::subnetworks::SubnetworkIDRegistry;
  tx->Gas = 7;
  tx->Payload = {9};
  tx->Fee = 11;
  tx->Mass = 12;
  return tx;
}

TEST(ConversionsTest, HeaderRoundTrip) {
  auto header = sampleHeader();
  auto back = DbBlockHeaderToDomainBlockHeader(DomainBlockHeaderToDbBlockHeader(*header));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_TRUE((*back)->Equal(header.get()));
  // The empty level must keep its place. Were it dropped, the level holding h(3) would move from
  // index 2 to index 1.
  EXPECT_TRUE((*back)->Parents()[1].empty());
  EXPECT_EQ(utils::consensushashing::HeaderHash(**back),
            utils::consensushashing::HeaderHash(*header));
}

// The ID is taken from the original first and must come out the same when computed from the copy,
// which itself arrives without one.
TEST(ConversionsTest, TransactionAndBlockRoundTrip) {
  auto tx = sampleTransaction();
  auto id = utils::consensushashing::TransactionID(*tx);
  auto back = DbTransactionToDomainTransaction(DomainTransactionToDbTransaction(*tx));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_TRUE((*back)->Equal(*tx));
  // The original holds 11 and 12 here, so Equal above has to hold although these two fields
  // differ.
  EXPECT_EQ((*back)->Fee, 0u);
  EXPECT_EQ((*back)->Mass, 0u);
  EXPECT_FALSE((*back)->ID.Get().has_value());
  EXPECT_EQ(utils::consensushashing::TransactionID(**back), id);

  DomainBlock block{sampleHeader(), {tx, sampleTransaction()}};
  auto blockBack = DbBlockToDomainBlock(DomainBlockToDbBlock(block));
  ASSERT_TRUE(blockBack.has_value()) << blockBack.error().Message();
  EXPECT_TRUE((*blockBack)->Equal(block));
}

// Each optional parent is tried both present and absent, since absence is stored as an unset field
// and must not come back as a zero hash.
TEST(ConversionsTest, GhostdagAndReachabilityRoundTrip) {
  // The blue work of 2^70 does not fit 64 bits, and 255 is the largest anticone size the reader
  // accepts.
  auto withParent = model::externalapi::NewBlockGHOSTDAGData(
      5, util::bigint::BigInt(1) << 70, h(1), {h(1), h(2)}, {h(3)}, {{h(1), 0}, {h(2), 255}});
  auto noParent = model::externalapi::NewBlockGHOSTDAGData(0, util::bigint::BigInt(0), std::nullopt,
                                                           {}, {}, {});
  for (const auto& data : {withParent, noParent}) {
    auto db = BlockGHOSTDAGDataToDBBlockGHOSTDAGData(*data);
    // Looks at the stored message itself, so a writer that stored a placeholder for a missing
    // parent would fail here.
    EXPECT_EQ(db.has_selectedparent(), data->SelectedParent().has_value());
    auto back = DBBlockGHOSTDAGDataToBlockGHOSTDAGData(db);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ((*back)->BlueScore(), data->BlueScore());
    EXPECT_EQ((*back)->BlueWork(), data->BlueWork());
    EXPECT_EQ((*back)->SelectedParent(), data->SelectedParent());
    EXPECT_EQ((*back)->MergeSetBlues(), data->MergeSetBlues());
    EXPECT_EQ((*back)->MergeSetReds(), data->MergeSetReds());
    EXPECT_EQ((*back)->BluesAnticoneSizes(), data->BluesAnticoneSizes());
  }
  // Only the hash is compared, as the GHOSTDAG data inside goes through the same conversion that
  // the loop above has compared field by field.
  auto pair = DbBlockGHOSTDAGDataHashPairToBlockGHOSTDAGDataHashPair(
      BlockGHOSTDAGDataHashPairToDbBlockGhostdagDataHashPair({h(9), withParent}));
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->Hash, h(9));

  BlockRelations relations{{h(1), h(2)}, {h(3)}};
  EXPECT_TRUE(
      DbBlockRelationsToDomainBlockRelations(DomainBlockRelationsToDbBlockRelations(relations))
          ->Equal(relations));

  for (std::optional<DomainHash> parent :
       {std::optional<DomainHash>(h(4)), std::optional<DomainHash>()}) {
    auto data = utils::reachabilitydata::New(
        {h(1)}, parent, std::make_shared<ReachabilityInterval>(ReachabilityInterval{2, 9}), {h(5)});
    auto db = ReachablityDataToDBReachablityData(*data);
    EXPECT_EQ(db.has_parent(), parent.has_value());
    auto back = DBReachablityDataToReachablityData(db);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE((*back)->Equal(data.get()));
  }

  // The tips are given in descending order, so a conversion that sorted them would fail.
  auto tips = DBTipsToTips(TipsToDBTips({h(2), h(1)}));
  EXPECT_EQ(*tips, (std::vector<DomainHash>{h(2), h(1)}));
}

// Two entries for the same blue hash, first 3 and then 4, are not an error: the reader assigns
// into a map, so 4 replaces 3. The message also has no selected parent and no blue work, which
// read as no parent and zero.
TEST(ConversionsTest, AnticoneSizesLaterDuplicateStands) {
  pb::DbBlockGhostdagData db;
  for (std::uint32_t size : {3u, 4u}) {
    auto* item = db.add_bluesanticonesizes();
    *item->mutable_bluehash() = DomainHashToDbHash(h(1));
    item->set_anticonesize(size);
  }
  auto back = DBBlockGHOSTDAGDataToBlockGHOSTDAGData(db);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)->BluesAnticoneSizes().at(h(1)), 4);
}

// Every refusal of the reading side, each by its exact text.
TEST(ConversionsTest, RefusalTexts) {
  // One byte short of a hash. The count is given explicitly because the content is all zero bytes.
  const std::string shortHash(31, '\0');
  struct Case {
    std::string name;
    std::function<util::errors::Result<void>()> read;
    std::string want;
  };
  // These build a new message on each call, so the damage done in one case does not reach the
  // next.
  auto header = [] { return DomainBlockHeaderToDbBlockHeader(*sampleHeader()); };
  auto tx = [] { return DomainTransactionToDbTransaction(*sampleTransaction()); };
  // The readers return different result types. Dropping the value and keeping the error lets them
  // all share one function type in the table.
  auto asVoid = [](const auto& result) -> util::errors::Result<void> {
    if (!result.has_value()) return result.error();
    return util::errors::Ok();
  };
  // An empty `want` means the message must be read without error; otherwise it is the full error
  // text.
  std::vector<Case> cases = {
      {"header version 0xFFFF reads",
       [&] {
         auto db = header();
         // The largest version that fits 16 bits, to show that the limit itself is accepted.
         db.set_version(0xffff);
         return asVoid(DbBlockHeaderToDomainBlockHeader(db));
       },
       ""},
      {"header version 0x10000",
       [&] {
         auto db = header();
         // One above the limit; cut to 16 bits it would pass as version 0.
         db.set_version(0x10000);
         return asVoid(DbBlockHeaderToDomainBlockHeader(db));
       },
       "Invalid header version - bigger then uint16"},
      {"short UTXO commitment is examined before the version",
       [&] {
         auto db = header();
         // Two faults are planted at once. Getting the hash error rather than the version error
         // proves which check runs first.
         db.set_version(0x10000);
         db.mutable_utxocommitment()->set_hash(shortHash);
         return asVoid(DbBlockHeaderToDomainBlockHeader(db));
       },
       "invalid hash size. Want: 32, got: 31"},
      {"short parent hash",
       [&] {
         auto db = header();
         // The first level of the sample holds h(1) and h(2), so index 1 is its last hash and the
         // reader has to look past a good one.
         db.mutable_parents(0)->mutable_parenthashes(1)->set_hash(shortHash);
         return asVoid(DbBlockHeaderToDomainBlockHeader(db));
       },
       "invalid hash size. Want: 32, got: 31"},
      {"header without hash merkle root",
       [&] {
         auto db = header();
         // Clearing the field differs from storing a short hash: the reader names the missing
         // field instead of reporting a size.
         db.clear_hashmerkleroot();
         return asVoid(DbBlockHeaderToDomainBlockHeader(db));
       },
       "stored header has no hash merkle root"},
      {"19-byte subnetwork is examined before a bad output version",
       [&] {
         auto db = tx();
         // Again two faults, which show that the subnetwork ID is checked before the outputs.
         db.mutable_subnetworkid()->set_subnetworkid(std::string(19, '\0'));
         db.mutable_outputs(0)->mutable_scriptpublickey()->set_version(0x10000);
         return asVoid(DbTransactionToDomainTransaction(db));
       },
       "invalid hash size. Want: 20, got: 19"},
      {"output script version",
       [&] {
         auto db = tx();
         db.mutable_outputs(0)->mutable_scriptpublickey()->set_version(0x10000);
         return asVoid(DbTransactionToDomainTransaction(db));
       },
       "The version on ScriptPublicKey is bigger then uint16."},
      {"transaction version",
       [&] {
         auto db = tx();
         db.set_version(0x10000);
         return asVoid(DbTransactionToDomainTransaction(db));
       },
       "The transaction version is bigger then uint16."},
      {"outpoint ID",
       [&] {
         auto db = tx();
         db.mutable_inputs(0)
             ->mutable_previousoutpoint()
             ->mutable_transactionid()
             ->set_transactionid(shortHash);
         return asVoid(DbTransactionToDomainTransaction(db));
       },
       "invalid hash size. Want: 32, got: 31"},
      {"sig-op count that does not fit 8 bits",
       [&] {
         auto db = tx();
         // 0x1ff is 511. Cut to 8 bits it would be 255, the very count the sample holds, so a
         // silent truncation would look like valid data.
         db.mutable_inputs(0)->set_sigopcount(0x1ff);
         return asVoid(DbTransactionToDomainTransaction(db));
       },
       "cannot convert sig-op count 511 to uint8 without losing data"},
      {"output without script public key",
       [&] {
         auto db = tx();
         db.mutable_outputs(0)->clear_scriptpublickey();
         return asVoid(DbTransactionToDomainTransaction(db));
       },
       "stored transaction output has no script public key"},
      {"anticone size 256",
       [&] {
         pb::DbBlockGhostdagData db;
         auto* item = db.add_bluesanticonesizes();
         *item->mutable_bluehash() = DomainHashToDbHash(h(1));
         // The smallest size that does not fit 8 bits; truncated it would read as 0. The blue hash
         // is set because its absence would be reported first.
         item->set_anticonesize(256);
         return asVoid(DBBlockGHOSTDAGDataToBlockGHOSTDAGData(db));
       },
       "cannot convert 256 to KType without losing data"},
      {"status that is no status",
       [&] {
         pb::DbBlockStatus db;
         // 0x101 is 257. Its low byte alone is 1, the stored number of StatusUTXOValid, so the
         // whole value has to be checked.
         db.set_status(0x101);
         return asVoid(DbBlockStatusToDomainBlockStatus(db));
       },
       "invalid stored block status 257"},
      {"reachability data without interval",
       [&] {
         pb::DbReachabilityData db;
         // In an empty message the children and the parent may be absent, so the interval is the
         // first thing refused.
         return asVoid(DBReachablityDataToReachablityData(db));
       },
       "stored reachability data has no interval"},
      {"block without header",
       [&] {
         pb::DbBlock db;
         return asVoid(DbBlockToDomainBlock(db));
       },
       "stored block has no header"},
  };
  for (const auto& c : cases) {
    auto r = c.read();
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    } else {
      // This has to stop the test on failure, because the next line reads the error, which a
      // successful result does not have.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace domain::consensus::database::serialization
