// The raw database layout of one block's data: every key the per-block
// stores write, spelled out byte by byte, at block levels 0, 1 and 47 and
// directly under the consensus prefix. Level 47 is the byte "/", so its
// bucket gets no second separator.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "domain/consensus/database/database.h"
#include "domain/consensus/datastructures/acceptancedatastore/acceptancedatastore.h"
#include "domain/consensus/datastructures/blockrelationstore/blockrelationstore.h"
#include "domain/consensus/datastructures/daablocksstore/daablocksstore.h"
#include "domain/consensus/datastructures/finalitystore/finalitystore.h"
#include "domain/consensus/datastructures/ghostdagdatastore/ghostdagdatastore.h"
#include "domain/consensus/datastructures/mergedepthrootstore/mergedepthrootstore.h"
#include "domain/consensus/datastructures/multisetstore/multisetstore.h"
#include "domain/consensus/datastructures/reachabilitydatastore/reachabilitydatastore.h"
#include "domain/consensus/datastructures/storetestutil/storetestutil.h"
#include "domain/consensus/datastructures/utxodiffstore/utxodiffstore.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "util/staging/staging.h"

namespace domain::consensus::datastructures {
namespace {

namespace kv = infrastructure::db::database;
namespace tu = storetestutil;
using model::StagingArea;
using Bytes = std::string;  // raw bytes, easy to concatenate and to print

// The range constructor keeps zero bytes, which the keys here contain; a string built from a plain
// char pointer would stop at the first one.
Bytes raw(std::span<const std::uint8_t> b) { return Bytes(b.begin(), b.end()); }

// Reads the whole database into a map from full key to value. The bucket with the empty path is a
// prefix of every key, so the cursor skips no bucket and a stray key shows up as well.
std::map<Bytes, Bytes> allEntries(model::DBReader& db) {
  std::map<Bytes, Bytes> out;
  auto cursor = std::move(db.Cursor(*database::MakeBucket({}))).value();
  for (bool ok = cursor->First(); ok; ok = cursor->Next()) {
    out[raw((*cursor->Key())->Bytes())] = raw(*cursor->Value());
  }
  EXPECT_TRUE(cursor->Close().has_value());
  return out;
}

// Stages one block in all the stores below, commits once, then compares the database with keys
// concatenated by hand instead of built through the buckets. A changed bucket name, separator or
// value encoding therefore fails here, and such a change would also leave data already on disk
// unreadable under the new layout.
TEST(StoreLayoutTest, OneBlockAtLevelsZeroOneAndFortySeven) {
  // Declared before the database wrapper, so it is destroyed after it.
  kv::testfixtures::TempLevelDB t;
  auto db = database::New(t.db);
  auto prefix = database::MakeBucket(std::vector<std::uint8_t>{0x00});
  // Each role has its own seed, so a store that wrote one of these hashes in place of another
  // would fail the value checks at the end.
  const auto block = tu::H(0xb0);
  const auto point = tu::H(0xf0);
  const auto root = tu::H(0xd0);
  const auto child = tu::H(0xc0);
  const auto reindexRoot = tu::H(0xe0);

  StagingArea area;
  // The level stores, kept alive until the commit.
  std::vector<std::unique_ptr<model::BlockRelationStore>> relations;
  std::vector<std::unique_ptr<model::GHOSTDAGDataStore>> ghostdag;
  std::vector<std::unique_ptr<model::ReachabilityDataStore>> reachability;
  for (std::uint8_t level : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{47}}) {
    // The bucket name is the level as one raw byte, not as decimal text: level 1 is 0x01 and level
    // 47 is 0x2f.
    const std::uint8_t name[] = {level};
    auto levelBucket = prefix->Bucket(name);
    relations.push_back(blockrelationstore::New(*levelBucket, 10, false));
    ghostdag.push_back(ghostdagdatastore::New(*levelBucket, 10, false));
    reachability.push_back(reachabilitydatastore::New(*levelBucket, 10, false));
    relations.back()->StageBlockRelation(area, block, tu::Relations(level));
    ghostdag.back()->Stage(area, block, tu::GHOSTDAGData(level), false);
    // The same block and data once more, with the last argument true. This copy goes under
    // block-with-trusted-data-ghostdag-data and the first under block-ghostdag-data, so neither
    // overwrites the other and a level ends up with four keys.
    ghostdag.back()->Stage(area, block, tu::GHOSTDAGData(level), true);
    reachability.back()->StageReachabilityData(area, block, tu::Reachability(level));
  }
  // This store sits directly under the prefix, beside the ones of the levels. A reindex root is
  // staged only through it, so that key is expected once and in no level bucket.
  auto topReachability = reachabilitydatastore::New(*prefix, 10, true);
  auto daa = daablocksstore::New(*prefix, 10, 10, true);
  auto acceptance = acceptancedatastore::New(*prefix, 10, true);
  auto multisets = multisetstore::New(*prefix, 10, true);
  auto diffs = utxodiffstore::New(*prefix, 10, true);
  auto finality = finalitystore::New(*prefix, 10, true);
  auto roots = mergedepthrootstore::New(*prefix, 10, true);
  topReachability->StageReachabilityData(area, block, tu::Reachability(9));
  topReachability->StageReachabilityReindexRoot(area, reindexRoot);
  // Eight different bytes, so that the stored value reveals its byte order.
  daa->StageDAAScore(area, block, 0x0102030405060708);
  daa->StageBlockDAAAddedBlocks(area, block, {tu::H(1), tu::H(2)});
  acceptance->Stage(area, block, tu::Acceptance(1));
  multisets->Stage(area, block, *tu::MultisetOf(1));
  // One call leads to two keys: the diff under utxo-diffs and the child's hash under
  // utxo-diff-children.
  diffs->Stage(area, block, tu::Diff(1), child);
  finality->StageFinalityPoint(area, block, point);
  roots->StageMergeDepthRoot(area, block, root);
  // Staging alone writes nothing to the database, so a failed commit ends the test before the
  // checks that read it.
  ASSERT_TRUE(util::staging::CommitAllChanges(*db, area).has_value());

  // The explicit length is needed because the literal starts with a zero byte, which would
  // otherwise make an empty string.
  const Bytes P("\x00/", 2);
  const Bytes hash = raw(block.Bytes());
  // In bytes, the level paths are 00 2f 00 2f, then 00 2f 01 2f, then 00 2f 2f for level 47, whose
  // name already ends in the separator.
  const Bytes levels[] = {P + Bytes("\x00/", 2), P + "\x01/", P + "/"};
  // Ten keys sit directly under the prefix; the loop below adds 3 * 4 = 12, for 22 in all.
  std::set<Bytes> want = {
      P + "reachability-data/" + hash, P + "reachability-reindex-root",
      P + "daa-score/" + hash,         P + "daa-added-blocks/" + hash,
      P + "acceptance-data/" + hash,   P + "multisets/" + hash,
      P + "utxo-diffs/" + hash,        P + "utxo-diff-children/" + hash,
      P + "finality-points/" + hash,   P + "merge-depth-roots/" + hash,
  };
  for (const Bytes& level : levels) {
    want.insert(level + "block-relations/" + hash);
    want.insert(level + "block-ghostdag-data/" + hash);
    want.insert(level + "block-with-trusted-data-ghostdag-data/" + hash);
    want.insert(level + "reachability-data/" + hash);
  }
  const auto entries = allEntries(*db);
  std::set<Bytes> got;
  for (const auto& [key, value] : entries) got.insert(key);
  // Comparing whole sets catches an unexpected key as well as a missing one.
  EXPECT_EQ(got, want);

  // The values stored raw, and the hashes stored as DbHash messages.
  const Bytes dbHashPrefix("\x0a\x20", 2);
  EXPECT_EQ(entries.at(P + "finality-points/" + hash), raw(point.Bytes()));
  EXPECT_EQ(entries.at(P + "merge-depth-roots/" + hash), raw(root.Bytes()));
  // The score is stored little-endian: 0x0102030405060708 begins with its lowest byte, 08.
  EXPECT_EQ(entries.at(P + "daa-score/" + hash), Bytes("\x08\x07\x06\x05\x04\x03\x02\x01"));
  // The hashes follow each other in staged order with no count or separator, 64 bytes for two.
  EXPECT_EQ(entries.at(P + "daa-added-blocks/" + hash),
            raw(tu::H(1).Bytes()) + raw(tu::H(2).Bytes()));
  // In protobuf encoding 0x0a is the tag of field 1 with a length (1 << 3 | 2) and 0x20 is the
  // length 32, so the stored value takes 34 bytes, against 32 for a raw hash.
  EXPECT_EQ(entries.at(P + "utxo-diff-children/" + hash), dbHashPrefix + raw(child.Bytes()));
  EXPECT_EQ(entries.at(P + "reachability-reindex-root"), dbHashPrefix + raw(reindexRoot.Bytes()));

  // Level 47's bucket holds exactly its own four keys and nothing of the
  // buckets beside it.
  const std::uint8_t slash[] = {'/'};
  auto level47 = prefix->Bucket(slash);
  EXPECT_EQ(raw(level47->Path()), P + "/");
  auto cursor = std::move(db->Cursor(*level47)).value();
  int keys = 0;
  for (bool ok = cursor->First(); ok; ok = cursor->Next()) {
    // The third byte tells the buckets apart: it is 00 or 01 in the other levels and a letter in
    // keys directly under the prefix.
    EXPECT_EQ(raw((*cursor->Key())->Bytes()).substr(0, 3), P + "/");
    ++keys;
  }
  EXPECT_EQ(keys, 4);
  EXPECT_TRUE(cursor->Close().has_value());
}

}  // namespace
}  // namespace domain::consensus::datastructures
