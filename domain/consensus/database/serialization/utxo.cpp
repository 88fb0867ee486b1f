/*
 * Converts UTXO entries, diffs, multisets and acceptance data to protobuf messages and back. The
 * entry conversion is the shared building block: both the diff collections and the acceptance data
 * go through it. Readers test that a required submessage is present before decoding it and return
 * the first error, so a caller gets a whole value or none. Among the writers only the diff can
 * fail, since it walks iterators that report errors.
 */
#include "domain/consensus/database/serialization/utxo.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "domain/consensus/database/serialization/block.h"
#include "domain/consensus/utils/multiset/multiset.h"
#include "domain/consensus/utils/utxo/utxo.h"

namespace domain::consensus::database::serialization {

using util::errors::Error;

namespace {

Result<void> utxoCollectionToDBUTXOCollection(
    const UTXOCollection& collection,
    google::protobuf::RepeatedPtrField<pb::DbUtxoCollectionItem>* out) {
  // The map's iteration order differs between runs, so the items are written
  // in outpoint order: the same diff is stored as the same bytes.
  std::vector<std::pair<DomainOutpoint, model::externalapi::UTXOEntryPtr>> pairs;
  pairs.reserve(static_cast<std::size_t>(collection.Len()));
  auto it = collection.Iterator();
  // Closed on every way out; a close error only matters when nothing failed.
  Result<void> walk = util::errors::Ok();
  for (bool ok = it->First(); ok; ok = it->Next()) {
    auto pair = it->Get();
    if (!pair.has_value()) {
      walk = pair.error();
      // Leaving by break instead of return lets the Close below run after a failed Get.
      break;
    }
    pairs.emplace_back(pair->first, pair->second);
  }
  auto closed = it->Close();
  if (!walk.has_value()) return walk;
  if (!closed.has_value()) return closed;
  // Comparing outpoints alone is enough: the collection is keyed by outpoint, so no two pairs tie
  // and the unstable std::sort still has a single possible result.
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  out->Reserve(static_cast<int>(pairs.size()));
  for (const auto& [outpoint, entry] : pairs) {
    auto* item = out->Add();
    *item->mutable_outpoint() = DomainOutpointToDbOutpoint(outpoint);
    *item->mutable_utxoentry() = UTXOEntryToDBUTXOEntry(*entry);
  }
  return util::errors::Ok();
}

Result<std::shared_ptr<UTXOCollection>> dbUTXOCollectionToUTXOCollection(
    const google::protobuf::RepeatedPtrField<pb::DbUtxoCollectionItem>& items) {
  utils::utxo::UTXOMap map;
  // An upper bound: repeated outpoints leave fewer entries than items.
  map.reserve(static_cast<size_t>(items.size()));
  for (const auto& item : items) {
    // Protobuf returns a default instance for an absent submessage, so without this test a missing
    // outpoint would be passed to the decoder as an empty message.
    if (!item.has_outpoint()) return MissingField("UTXO collection item", "outpoint");
    QEL_ASSIGN_OR_RETURN(auto outpoint, DbOutpointToDomainOutpoint(item.outpoint()));
    if (!item.has_utxoentry()) return MissingField("UTXO collection item", "UTXO entry");
    QEL_ASSIGN_OR_RETURN(auto entry, DBUTXOEntryToUTXOEntry(item.utxoentry()));
    // With insert the first item would stay. Here two items for one outpoint with amounts 1 and 9
    // leave a single entry of amount 9.
    map.insert_or_assign(outpoint, std::move(entry));
  }
  return utils::utxo::NewUTXOCollection(std::move(map));
}

}  // namespace

// The script public key goes through its mutable accessor, which marks the field as present even
// if the content is empty; the reader below relies on that.
pb::DbUtxoEntry UTXOEntryToDBUTXOEntry(const UTXOEntry& entry) {
  pb::DbUtxoEntry out;
  out.set_amount(entry.Amount());
  *out.mutable_scriptpublickey() = ScriptPublicKeyToDBScriptPublicKey(entry.ScriptPublicKey());
  out.set_blockdaascore(entry.BlockDAAScore());
  out.set_iscoinbase(entry.IsCoinbase());
  return out;
}

// Only the script public key can be reported as missing. The amount, score and coinbase flag are
// taken as read, and protobuf gives an absent scalar its default.
Result<UTXOEntryPtr> DBUTXOEntryToUTXOEntry(const pb::DbUtxoEntry& dbEntry) {
  if (!dbEntry.has_scriptpublickey()) return MissingField("UTXO entry", "script public key");
  QEL_ASSIGN_OR_RETURN(auto spk, DBScriptPublicKeyToScriptPublicKey(dbEntry.scriptpublickey()));
  return utils::utxo::NewUTXOEntry(dbEntry.amount(), spk, dbEntry.iscoinbase(),
                                   dbEntry.blockdaascore());
}

// An error in either half drops the partly filled message, so no diff with only its additions gets
// out.
Result<pb::DbUtxoDiff> UTXODiffToDBUTXODiff(const UTXODiff& diff) {
  pb::DbUtxoDiff out;
  QEL_RETURN_IF_ERROR(utxoCollectionToDBUTXOCollection(diff.ToAdd(), out.mutable_toadd()));
  QEL_RETURN_IF_ERROR(utxoCollectionToDBUTXOCollection(diff.ToRemove(), out.mutable_toremove()));
  return out;
}

// Repeated fields have no presence to test: an empty list becomes an empty collection.
Result<std::shared_ptr<const UTXODiff>> DBUTXODiffToUTXODiff(const pb::DbUtxoDiff& dbDiff) {
  QEL_ASSIGN_OR_RETURN(auto toAdd, dbUTXOCollectionToUTXOCollection(dbDiff.toadd()));
  QEL_ASSIGN_OR_RETURN(auto toRemove, dbUTXOCollectionToUTXOCollection(dbDiff.toremove()));
  return utils::utxo::NewUTXODiffFromCollections(std::move(toAdd), std::move(toRemove));
}

pb::DbMultiset MultisetToDBMultiset(const Multiset& multiset) {
  pb::DbMultiset out;
  auto bytes = multiset.Serialize();
  // The iterator pair keeps zero bytes inside the serialized set, which a C string would cut at
  // the first one.
  out.set_multiset(std::string(bytes.begin(), bytes.end()));
  return out;
}

Result<std::unique_ptr<Multiset>> DBMultisetToMultiset(const pb::DbMultiset& dbMultiset) {
  const auto& bytes = dbMultiset.multiset();
  // The span views the message's own string without copying it. The length is checked by
  // FromBytes, which returns an error for a wrong one.
  return utils::multiset::FromBytes(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Cannot report an error, so the pointers it follows (blocks, transaction records, transactions
// and UTXO entries) must not be null.
pb::DbAcceptanceData DomainAcceptanceDataToDbAcceptanceData(const AcceptanceData& data) {
  pb::DbAcceptanceData out;
  out.mutable_blockacceptancedata()->Reserve(static_cast<int>(data.size()));
  for (const auto& block : data) {
    auto* dbBlock = out.add_blockacceptancedata();
    for (const auto& tx : block->TransactionAcceptanceData) {
      auto* dbTx = dbBlock->add_transactionacceptancedata();
      *dbTx->mutable_transaction() = DomainTransactionToDbTransaction(*tx->Transaction);
      dbTx->set_fee(tx->Fee);
      dbTx->set_isaccepted(tx->IsAccepted);
      for (const auto& entry : tx->TransactionInputUTXOEntries) {
        *dbTx->add_transactioninpututxoentries() = UTXOEntryToDBUTXOEntry(*entry);
      }
    }
    *dbBlock->mutable_blockhash() = DomainHashToDbHash(block->BlockHash);
  }
  return out;
}

Result<AcceptanceData> DbAcceptanceDataToDomainAcceptanceData(const pb::DbAcceptanceData& dbData) {
  AcceptanceData out;
  out.reserve(static_cast<size_t>(dbData.blockacceptancedata_size()));
  for (const auto& dbBlock : dbData.blockacceptancedata()) {
    auto block = std::make_shared<model::externalapi::BlockAcceptanceData>();
    for (const auto& dbTx : dbBlock.transactionacceptancedata()) {
      auto tx = std::make_shared<model::externalapi::TransactionAcceptanceData>();
      if (!dbTx.has_transaction())
        return MissingField("transaction acceptance data", "transaction");
      QEL_ASSIGN_OR_RETURN(tx->Transaction, DbTransactionToDomainTransaction(dbTx.transaction()));
      // Must come before the loop, which indexes Inputs without a bound of its own. Fewer entries
      // than inputs are accepted: with one entry for two inputs, Inputs[0] is filled and Inputs[1]
      // is left as the transaction decoder made it.
      if (static_cast<size_t>(dbTx.transactioninpututxoentries_size()) >
          tx->Transaction->Inputs.size()) {
        return Error::Newf(util::errors::SourceLocation::current(),
                           "stored transaction acceptance data has %d UTXO entries for %d inputs",
                           dbTx.transactioninpututxoentries_size(), tx->Transaction->Inputs.size());
      }
      size_t k = 0;
      for (const auto& dbEntry : dbTx.transactioninpututxoentries()) {
        QEL_ASSIGN_OR_RETURN(auto entry, DBUTXOEntryToUTXOEntry(dbEntry));
        // The input and the list below share one entry object. The copy has to come first, because
        // the push_back moves the pointer away.
        tx->Transaction->Inputs[k++].UTXOEntry = entry;
        tx->TransactionInputUTXOEntries.push_back(std::move(entry));
      }
      tx->Fee = dbTx.fee();
      tx->IsAccepted = dbTx.isaccepted();
      block->TransactionAcceptanceData.push_back(std::move(tx));
    }
    // Tested after the transactions, so a block with both a bad transaction and no hash reports
    // the transaction.
    if (!dbBlock.has_blockhash()) return MissingField("block acceptance data", "block hash");
    QEL_ASSIGN_OR_RETURN(block->BlockHash, DbHashToDomainHash(dbBlock.blockhash()));
    out.push_back(std::move(block));
  }
  return out;
}

}  // namespace domain::consensus::database::serialization
