/*
 * Takes one byte string and offers it to the stores' read paths and then to the decoders
 * themselves. The store reads go through a reader that answers each key with those bytes, and
 * their results are dropped. The direct pass turns bytes into a message and then an object, and
 * sends what was accepted back through the encoder to compare. Rejected input is an ordinary
 * outcome that only leaves the count lower, whereas an accepted object that fails its way back
 * trips a QEL_CHECK. The stores are built once and reused, so they run without caches and get a
 * new staging area for each input.
 */
#include "domain/consensus/datastructures/storefuzz/dbobjects_decode.h"

#include <memory>
#include <vector>

#include "domain/consensus/database/binaryserialization/binaryserialization.h"
#include "domain/consensus/database/database.h"
#include "domain/consensus/database/serialization/block.h"
#include "domain/consensus/database/serialization/ghostdag.h"
#include "domain/consensus/database/serialization/utxo.h"
#include "domain/consensus/datastructures/acceptancedatastore/acceptancedatastore.h"
#include "domain/consensus/datastructures/blockheaderstore/blockheaderstore.h"
#include "domain/consensus/datastructures/blockrelationstore/blockrelationstore.h"
#include "domain/consensus/datastructures/blockstatusstore/blockstatusstore.h"
#include "domain/consensus/datastructures/blockstore/blockstore.h"
#include "domain/consensus/datastructures/daablocksstore/daablocksstore.h"
#include "domain/consensus/datastructures/finalitystore/finalitystore.h"
#include "domain/consensus/datastructures/ghostdagdatastore/ghostdagdatastore.h"
#include "domain/consensus/datastructures/mergedepthrootstore/mergedepthrootstore.h"
#include "domain/consensus/datastructures/multisetstore/multisetstore.h"
#include "domain/consensus/datastructures/reachabilitydatastore/reachabilitydatastore.h"
#include "domain/consensus/datastructures/storetestutil/storetestutil.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"
#include "domain/consensus/datastructures/utxodiffstore/utxodiffstore.h"

namespace domain::consensus::datastructures::storefuzz {

namespace {

namespace ser = database::serialization;
namespace bin = database::binaryserialization;
using Bytes = std::span<const std::uint8_t>;
using util::errors::Result;

// Lets roundTrip treat converters that return a plain message like those that can fail: the plain
// message becomes a successful Result.
template <typename T>
Result<T> asResult(T value) {
  return value;
}
// For converters that already return a Result, such as the one for UTXO diffs. Overload resolution
// prefers this form as the more specialized one, so a Result is not wrapped in a second Result.
template <typename T>
Result<T> asResult(Result<T> value) {
  return value;
}

// Decodes `bytes` as Message and converts it; on success converts back,
// encodes, and checks that the new encoding decodes to an equal object.
template <typename Message, typename FromMessage, typename ToMessage, typename Same>
bool roundTrip(Bytes bytes, const char* what, FromMessage fromMessage, ToMessage toMessage,
               Same same) {
  // Up to the conversion below, failure is the expected answer to foreign bytes and returns false.
  // Both stages must reject cleanly: bytes may parse as a message and still not convert to an
  // object.
  auto message = storeutil::DecodeMessage<Message>(bytes, what);
  if (!message.has_value()) return false;
  auto value = fromMessage(*message);
  if (!value.has_value()) return false;
  auto again = asResult(toMessage(*value));
  // From here on the input counts as accepted, so failures are no longer the input's fault and end
  // in a check instead of false.
  QEL_CHECK(again.has_value(), "decoded %s does not encode: %s", what, again.error().Message());
  const auto encoded = storeutil::EncodeMessage(*again);
  // Decodes the new encoding instead of comparing it with the input. Protobuf allows one message
  // to be written in several ways, for example with its fields in another order, so only the two
  // objects have to agree.
  auto message2 = storeutil::DecodeMessage<Message>(encoded, what);
  QEL_CHECK(message2.has_value(), "encoded %s does not parse", what);
  auto value2 = fromMessage(*message2);
  QEL_CHECK(value2.has_value(), "encoded %s does not convert: %s", what, value2.error().Message());
  QEL_CHECK(same(*value, *value2), "%s changed in a round trip", what);
  return true;
}

// The raw forms must give back the very bytes they were read from.
template <typename Deserialize, typename Serialize>
bool rawRoundTrip(Bytes bytes, const char* what, Deserialize deserialize, Serialize serialize) {
  // As in roundTrip, a refusal here is a normal result; only bytes that were accepted are held to
  // the comparison.
  auto value = deserialize(bytes);
  if (!value.has_value()) return false;
  const auto encoded = serialize(*value);
  // The four-iterator form of std::equal also compares lengths. A decoder that accepted a value
  // followed by one extra byte, and ignored that byte, would fail here because the encoding comes
  // out shorter.
  QEL_CHECK(std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end()),
            "raw %s changed in a round trip", what);
  return true;
}

// Compares what two pointers refer to, for types whose Equal takes a reference. Both pointers must
// be non-null. Types whose Equal takes a pointer need a lambda of their own below.
template <typename T>
bool equalBy(const T& a, const T& b) {
  return a->Equal(*b);
}

// Offers the same bytes to each decoder in turn. The decoders are independent and more than one
// may accept the same input, so the result is a sum and doesn't say which kind the bytes were. A
// failed round trip leaves through QEL_CHECK, and the decoders after it are then not run.
int decodeDirectly(Bytes data) {
  using model::externalapi::BlockHeader;
  using model::externalapi::DomainBlock;
  using model::externalapi::DomainTransaction;
  int accepted = 0;
  auto count = [&accepted](bool ok) { accepted += ok ? 1 : 0; };

  count(roundTrip<ser::pb::DbBlock>(
      data, "block", ser::DbBlockToDomainBlock,
      [](const std::shared_ptr<DomainBlock>& b) { return ser::DomainBlockToDbBlock(*b); },
      equalBy<std::shared_ptr<DomainBlock>>));
  // The header's Equal takes a raw pointer, hence the get() in place of equalBy.
  count(roundTrip<ser::pb::DbBlockHeader>(
      data, "block header", ser::DbBlockHeaderToDomainBlockHeader,
      [](const std::shared_ptr<const BlockHeader>& h) {
        return ser::DomainBlockHeaderToDbBlockHeader(*h);
      },
      [](const auto& a, const auto& b) { return a->Equal(b.get()); }));
  count(roundTrip<ser::pb::DbTransaction>(
      data, "transaction", ser::DbTransactionToDomainTransaction,
      [](const std::shared_ptr<DomainTransaction>& tx) {
        return ser::DomainTransactionToDbTransaction(*tx);
      },
      equalBy<std::shared_ptr<DomainTransaction>>));
  count(roundTrip<ser::pb::DbBlockLevelParents>(
      data, "block level parents", ser::DbBlockLevelParentsToDomainBlockLevelParents,
      ser::DomainBlockLevelParentsToDbBlockLevelParents,
      [](const auto& a, const auto& b) { return a.Equal(b); }));
  count(
      roundTrip<ser::pb::DbBlockStatus>(data, "block status", ser::DbBlockStatusToDomainBlockStatus,
                                        ser::DomainBlockStatusToDbBlockStatus, std::equal_to<>()));
  count(roundTrip<ser::pb::DbTips>(data, "tips", ser::DBTipsToTips, ser::TipsToDBTips,
                                   std::equal_to<>()));
  // The objects are compared by content: each decoding makes its own object, so comparing the
  // pointers would report a change even after a perfect round trip.
  count(roundTrip<ser::pb::DbBlockGhostdagData>(
      data, "GHOSTDAG data", ser::DBBlockGHOSTDAGDataToBlockGHOSTDAGData,
      [](const model::externalapi::BlockGHOSTDAGDataPtr& d) {
        return ser::BlockGHOSTDAGDataToDBBlockGHOSTDAGData(*d);
      },
      [](const auto& a, const auto& b) { return storetestutil::GHOSTDAGDataEqual(*a, *b); }));
  count(roundTrip<ser::pb::DbBlockGHOSTDAGDataHashPair>(
      data, "GHOSTDAG data hash pair", ser::DbBlockGHOSTDAGDataHashPairToBlockGHOSTDAGDataHashPair,
      ser::BlockGHOSTDAGDataHashPairToDbBlockGhostdagDataHashPair,
      [](const auto& a, const auto& b) {
        return a.Hash == b.Hash &&
               storetestutil::GHOSTDAGDataEqual(*a.GHOSTDAGData, *b.GHOSTDAGData);
      }));
  count(roundTrip<ser::pb::DbBlockRelations>(
      data, "block relations", ser::DbBlockRelationsToDomainBlockRelations,
      ser::DomainBlockRelationsToDbBlockRelations,
      [](const auto& a, const auto& b) { return a.Equal(b); }));
  count(roundTrip<ser::pb::DbReachabilityData>(
      data, "reachability data", ser::DBReachablityDataToReachablityData,
      [](const std::shared_ptr<model::ReachabilityData>& d) {
        return ser::ReachablityDataToDBReachablityData(*d);
      },
      [](const auto& a, const auto& b) { return a->Equal(b.get()); }));
  count(roundTrip<ser::pb::DbAcceptanceData>(
      data, "acceptance data", ser::DbAcceptanceDataToDomainAcceptanceData,
      ser::DomainAcceptanceDataToDbAcceptanceData,
      [](const auto& a, const auto& b) { return model::externalapi::AcceptanceDataEqual(a, b); }));
  // This converter back to a message can itself fail, so it's the Result overload of asResult that
  // applies. Equality is judged by the text of the two diffs, and a difference that String()
  // doesn't print would go unnoticed.
  count(roundTrip<ser::pb::DbUtxoDiff>(
      data, "UTXO diff", ser::DBUTXODiffToUTXODiff,
      [](const std::shared_ptr<const model::externalapi::UTXODiff>& d) {
        return ser::UTXODiffToDBUTXODiff(*d);
      },
      [](const auto& a, const auto& b) { return a->String() == b->String(); }));
  // Multisets are compared by their serialized form, which stands in for an equality test on the
  // objects.
  count(roundTrip<ser::pb::DbMultiset>(
      data, "multiset", ser::DBMultisetToMultiset,
      [](const std::unique_ptr<model::Multiset>& m) { return ser::MultisetToDBMultiset(*m); },
      [](const auto& a, const auto& b) { return a->Serialize() == b->Serialize(); }));
  count(roundTrip<ser::pb::DbUtxoEntry>(
      data, "UTXO entry", ser::DBUTXOEntryToUTXOEntry,
      [](const model::externalapi::UTXOEntryPtr& e) { return ser::UTXOEntryToDBUTXOEntry(*e); },
      [](const auto& a, const auto& b) { return a->Equal(*b); }));
  count(roundTrip<ser::pb::DbOutpoint>(data, "outpoint", ser::DbOutpointToDomainOutpoint,
                                       ser::DomainOutpointToDbOutpoint, std::equal_to<>()));
  count(roundTrip<ser::pb::DbHash>(data, "hash", ser::DbHashToDomainHash, ser::DomainHashToDbHash,
                                   std::equal_to<>()));
  count(roundTrip<ser::pb::DbTransactionId>(
      data, "transaction ID", ser::DbTransactionIDToDomainTransactionID,
      ser::DomainTransactionIDToDbTransactionID, std::equal_to<>()));
  count(roundTrip<ser::pb::DbSubnetworkId>(
      data, "subnetwork ID", ser::DbSubnetworkIDToDomainSubnetworkID,
      ser::DomainSubnetworkIDToDbSubnetworkID, std::equal_to<>()));
  count(roundTrip<ser::pb::DbScriptPublicKey>(
      data, "script public key", ser::DBScriptPublicKeyToScriptPublicKey,
      ser::ScriptPublicKeyToDBScriptPublicKey, std::equal_to<>()));
  // A count has no object to convert to, so parsing alone decides acceptance and no round trip is
  // made.
  count(storeutil::DecodeMessage<ser::pb::DbBlockCount>(data, "count").has_value());

  // The raw forms are held to a stricter rule than the messages above: whatever they accept must
  // be reproduced byte for byte, so a second spelling of the same value has to be refused.
  count(rawRoundTrip(data, "hash", bin::DeserializeHash, bin::SerializeHash));
  count(rawRoundTrip(data, "hashes", bin::DeserializeHashes, bin::SerializeHashes));
  count(rawRoundTrip(data, "number", bin::DeserializeUint64, bin::SerializeUint64));
  return accepted;
}

// A database that holds the given bytes under every key.
class everyKeyHolds final : public model::DBReader {
 public:
  // Copies the bytes, so the reader doesn't depend on the caller's buffer staying alive.
  explicit everyKeyHolds(Bytes data) : data_(data.begin(), data.end()) {}
  Result<std::unique_ptr<model::DBCursor>> Cursor(const model::DBBucket&) override {
    return util::errors::Error::New("no cursors");
  }
  // Ignores the key. A store that needs several records for one answer therefore gets the same
  // bytes for each of them, and a store looking for a hash may be handed an encoded block.
  Result<std::vector<std::uint8_t>> Get(const model::DBKey&) override { return data_; }
  Result<bool> Has(const model::DBKey&) override { return true; }

 private:
  std::vector<std::uint8_t> data_;
};

// A database that holds nothing, to build the counting stores over.
class emptyDB final : public model::DBReader {
 public:
  Result<std::unique_ptr<model::DBCursor>> Cursor(const model::DBBucket&) override {
    return util::errors::Error::New("no cursors");
  }
  // Answers with the database's not-found error, which keeps a missing key distinct from a record
  // that is present but empty.
  Result<std::vector<std::uint8_t>> Get(const model::DBKey&) override {
    return database::ErrNotFound();
  }
  Result<bool> Has(const model::DBKey&) override { return false; }
};

// Every store, without caches, so that each input starts from nothing.
struct stores {
  // The block and header stores take a reader and return a Result, so they are built over the
  // empty database, before fuzz input is involved, and unwrapped at once. The prefix byte has no
  // bearing on what is read later, since everyKeyHolds ignores keys.
  stores() {
    auto empty = std::make_shared<emptyDB>();
    auto prefix = database::MakeBucket(std::vector<std::uint8_t>{0x00});
    blocks = std::move(blockstore::New(empty, *prefix, 0, false)).value();
    headers = std::move(blockheaderstore::New(empty, *prefix, 0, false)).value();
    statuses = blockstatusstore::New(*prefix, 0, false);
    relations = blockrelationstore::New(*prefix, 0, false);
    ghostdag = ghostdagdatastore::New(*prefix, 0, false);
    reachability = reachabilitydatastore::New(*prefix, 0, false);
    daa = daablocksstore::New(*prefix, 0, 0, false);
    acceptance = acceptancedatastore::New(*prefix, 0, false);
    multisets = multisetstore::New(*prefix, 0, false);
    diffs = utxodiffstore::New(*prefix, 0, false);
    finality = finalitystore::New(*prefix, 0, false);
    roots = mergedepthrootstore::New(*prefix, 0, false);
  }

  // Runs the read paths for one input. The reader and the staging area live only for this call, so
  // nothing staged or stored can carry over to the next input.
  void read(Bytes data) {
    everyKeyHolds db(data);
    // Nothing is ever staged here, so the reads have to go on to the database instead of being
    // answered from the area.
    model::StagingArea area;
    // Each input asks for the same block. With a cache, a record decoded from an earlier input
    // could answer for a later one, whose bytes would then go undecoded; this is why the stores
    // are built with size 0.
    const auto block = storetestutil::H(1);
    // Only that nothing crashes matters here; the direct decoders check the
    // objects themselves.
    (void)blocks->Block(db, area, block);
    (void)headers->BlockHeader(db, area, block);
    (void)statuses->Get(db, area, block);
    (void)relations->BlockRelation(db, area, block);
    (void)ghostdag->Get(db, area, block, false);
    (void)ghostdag->Get(db, area, block, true);
    (void)reachability->HasReachabilityData(db, area, block);
    (void)reachability->ReachabilityReindexRoot(db, area);
    (void)daa->DAAScore(db, area, block);
    (void)daa->DAAAddedBlocks(db, area, block);
    (void)acceptance->Get(db, area, block);
    (void)multisets->Get(db, area, block);
    (void)diffs->UTXODiff(db, area, block);
    (void)diffs->UTXODiffChild(db, area, block);
    (void)finality->FinalityPoint(db, area, block);
    (void)roots->MergeDepthRoot(db, area, block);
  }

  // Filled by the constructor and not replaced afterwards; read dereferences them without a check,
  // so a store added here must also be created there.
  std::unique_ptr<model::BlockStore> blocks;
  std::unique_ptr<model::BlockHeaderStore> headers;
  std::unique_ptr<model::BlockStatusStore> statuses;
  std::unique_ptr<model::BlockRelationStore> relations;
  std::unique_ptr<model::GHOSTDAGDataStore> ghostdag;
  std::unique_ptr<model::ReachabilityDataStore> reachability;
  std::unique_ptr<model::DAABlocksStore> daa;
  std::unique_ptr<model::AcceptanceDataStore> acceptance;
  std::unique_ptr<model::MultisetStore> multisets;
  std::unique_ptr<model::UTXODiffStore> diffs;
  std::unique_ptr<model::FinalityStore> finality;
  std::unique_ptr<model::MergeDepthRootStore> roots;
};

}  // namespace

// The stores are built on the first call and kept for the life of the process, which spares a
// fuzzer that cost on each input. Their reads add nothing to the result: the returned number comes
// from decodeDirectly alone, so 0 means that no direct decoder accepted the bytes.
int DecodeStoredObjects(Bytes data) {
  static stores all;
  all.read(data);
  return decodeDirectly(data);
}

}  // namespace domain::consensus::datastructures::storefuzz
