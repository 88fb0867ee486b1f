#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/externalapi/blocktemplate.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/transaction.h"
#include "domain/consensus/model/staging_area.h"
#include "util/errors/errors.h"

namespace domain::consensus::model {

using externalapi::DomainCoinbaseData;
using externalapi::DomainHash;
using externalapi::DomainTransaction;

// The coinbase a block must carry and whether it pays a red reward.
struct ExpectedCoinbase {
  std::shared_ptr<DomainTransaction> ExpectedTransaction;
  // When set, the transaction's last output pays the reds' rewards to the
  // miner.
  bool HasRedReward = false;
};

// What a coinbase's payload declares.
struct CoinbasePayloadData {
  std::uint64_t BlueScore = 0;
  std::shared_ptr<DomainCoinbaseData> CoinbaseData;
  std::uint64_t Subsidy = 0;
};

// The money-creation rules: the subsidy schedule, the coinbase a block must
// carry and the coinbase payload. Consensus-critical. Runs on the caller's
// task and writes nothing; store errors are returned unchanged.
class CoinbaseManager {
 public:
  virtual ~CoinbaseManager() = default;
  // The subsidy the block is due, from its DAA score (the genesis is due the
  // genesis reward whatever its score).
  virtual util::errors::Result<std::uint64_t> CalcBlockSubsidy(StagingArea& stagingArea,
                                                               const DomainHash& blockHash) = 0;
  // REQUIRES: the block's GHOSTDAG data, acceptance data and DAA-added
  // blocks are staged or stored. Pays every merged block of the block's DAA
  // window its subsidy and accepted fees: each blue with an output of its
  // own, the reds together in one last output to the miner. A payload that
  // cannot be written is ErrBadCoinbasePayloadLen; acceptance data that names
  // no entry for a merged block is a plain error.
  virtual util::errors::Result<ExpectedCoinbase> ExpectedCoinbaseTransaction(
      StagingArea& stagingArea, const DomainHash& blockHash,
      const DomainCoinbaseData& coinbaseData) = 0;
  // Reads the coinbase's payload; ErrBadCoinbasePayloadLen when it is too
  // short or its script is too long.
  virtual util::errors::Result<CoinbasePayloadData> ExtractCoinbaseDataBlueScoreAndSubsidy(
      const DomainTransaction& coinbaseTx) = 0;
};

}  // namespace domain::consensus::model
