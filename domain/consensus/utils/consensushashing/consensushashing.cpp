#include "domain/consensus/utils/consensushashing/consensushashing.h"

#include "domain/consensus/utils/hashes/hashes.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"

namespace domain::consensus::utils::consensushashing {

DomainHash HeaderHash(const BaseBlockHeader& header) {
  auto w = hashes::NewBlockHashWriter();
  auto r = SerializeHeader(w, header);
  if (!r)
    QEL_FATAL("this should never happen. Hash digest should never return an error: %s",
              r.error().Message());
  return w.Finalize();
}

DomainHash BlockHash(const DomainBlock& block) { return HeaderHash(*block.Header); }

DomainHash TransactionHash(const DomainTransaction& tx) {
  auto w = hashes::NewTransactionHashWriter();
  auto r = SerializeTransaction(w, tx, TxEncoding::txEncodingFull);
  if (!r) {
    QEL_FATAL(
        "TransactionHash() failed. this should never fail for structurally-valid "
        "transactions: %s",
        r.error().Message());
  }
  return w.Finalize();
}

DomainTransactionID TransactionID(const DomainTransaction& tx) {
  if (auto cached = tx.ID.Get()) return *cached;
  auto encoding = tx.SubnetworkID == subnetworks::SubnetworkIDCoinbase
                      ? TxEncoding::txEncodingFull
                      : TxEncoding::txEncodingExcludeSignatureScript;
  auto w = hashes::NewTransactionIDWriter();
  auto r = SerializeTransaction(w, tx, encoding);
  if (!r) {
    QEL_FATAL(
        "TransactionID() failed. this should never fail for structurally-valid "
        "transactions: %s",
        r.error().Message());
  }
  DomainTransactionID id(w.Finalize());
  tx.ID.Set(id);
  // Another task may have published first; both computed the same bytes.
  return id;
}

std::vector<DomainTransactionID> TransactionIDs(
    const std::vector<std::shared_ptr<DomainTransaction>>& txs) {
  std::vector<DomainTransactionID> ids;
  ids.reserve(txs.size());
  for (const auto& tx : txs) ids.push_back(TransactionID(*tx));
  return ids;
}

}  // namespace domain::consensus::utils::consensushashing
