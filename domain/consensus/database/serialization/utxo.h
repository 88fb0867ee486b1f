#pragma once

#include <memory>

#include "domain/consensus/database/serialization/common.h"
#include "domain/consensus/model/externalapi/acceptancedata.h"
#include "domain/consensus/model/externalapi/utxo.h"
#include "domain/consensus/model/multiset.h"

namespace domain::consensus::database::serialization {

using model::Multiset;
using model::externalapi::AcceptanceData;
using model::externalapi::UTXOCollection;
using model::externalapi::UTXODiff;
using model::externalapi::UTXOEntry;
using model::externalapi::UTXOEntryPtr;

pb::DbUtxoEntry UTXOEntryToDBUTXOEntry(const UTXOEntry& entry);
Result<UTXOEntryPtr> DBUTXOEntryToUTXOEntry(const pb::DbUtxoEntry& dbEntry);

// Walks the collections' iterators, whose errors are returned.
Result<pb::DbUtxoDiff> UTXODiffToDBUTXODiff(const UTXODiff& diff);
// A later item with the same outpoint replaces an earlier one.
Result<std::shared_ptr<const UTXODiff>> DBUTXODiffToUTXODiff(const pb::DbUtxoDiff& dbDiff);

pb::DbMultiset MultisetToDBMultiset(const Multiset& multiset);
Result<std::unique_ptr<Multiset>> DBMultisetToMultiset(const pb::DbMultiset& dbMultiset);

pb::DbAcceptanceData DomainAcceptanceDataToDbAcceptanceData(const AcceptanceData& data);
// Puts each stored entry back as the UTXO entry of the transaction's input of
// the same position; refuses more entries than the transaction has inputs.
Result<AcceptanceData> DbAcceptanceDataToDomainAcceptanceData(const pb::DbAcceptanceData& dbData);

}  // namespace domain::consensus::database::serialization
