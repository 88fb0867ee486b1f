#pragma once

#include <memory>
#include <vector>

#include "domain/consensus/model/externalapi/block.h"
#include "domain/consensus/model/externalapi/blocktemplate.h"
#include "domain/consensus/model/externalapi/transaction.h"
#include "util/errors/errors.h"

namespace domain::consensus::model {

struct BuiltBlock {
  // The nonce is 0, for the miner to set.
  std::shared_ptr<externalapi::DomainBlock> Block;
  // Whether the coinbase's last output pays the red blocks' rewards.
  bool CoinbaseHasRedReward = false;
};

// Assembles a new block on top of the virtual: the virtual's parents, the
// expected coinbase followed by copies of the given transactions, and every
// header field but the nonce.
//
// Consensus-critical. Runs on the caller's task with the consensus lock held
// and writes nothing.
class BlockBuilder {
 public:
  virtual ~BlockBuilder() = default;

  // The given transactions are only read: the block carries copies of them
  // (with their fees set), so the caller may share them with other tasks.
  // When some are invalid against the virtual, nothing is built and the
  // rule error ErrInvalidTransactionsInNewBlock lists each of them, in the
  // given order, with its rule error. Any other error is returned unchanged.
  virtual util::errors::Result<BuiltBlock> BuildBlock(
      const externalapi::DomainCoinbaseData& coinbaseData,
      const std::vector<std::shared_ptr<externalapi::DomainTransaction>>& transactions) = 0;
};

}  // namespace domain::consensus::model
