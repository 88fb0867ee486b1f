#pragma once

#include <memory>
#include <vector>

#include "domain/consensus/model/externalapi/block.h"
#include "domain/consensus/model/externalapi/transaction.h"

namespace domain::consensus::model::externalapi {

// What a miner asks to be paid to.
struct DomainCoinbaseData {
  externalapi::ScriptPublicKey ScriptPublicKey;
  std::vector<std::uint8_t> ExtraData;

  DomainCoinbaseData Clone() const { return *this; }
  bool Equal(const DomainCoinbaseData& other) const {
    return ExtraData == other.ExtraData && ScriptPublicKey == other.ScriptPublicKey;
  }
};

struct DomainBlockTemplate {
  std::shared_ptr<DomainBlock> Block;
  std::shared_ptr<DomainCoinbaseData> CoinbaseData;
  // The coinbase's last output pays the red reward to the miner's script, so
  // a template modified for another miner changes that output's script too.
  bool CoinbaseHasRedReward = false;
  // Whether the consensus considered itself nearly synced when it built the
  // template.
  bool IsNearlySynced = false;

  // The block cloned, the coinbase data copied, both flags copied.
  DomainBlockTemplate Clone() const {
    DomainBlockTemplate copy;
    copy.Block = std::make_shared<DomainBlock>(Block->Clone());
    copy.CoinbaseData = std::make_shared<DomainCoinbaseData>(CoinbaseData->Clone());
    copy.CoinbaseHasRedReward = CoinbaseHasRedReward;
    copy.IsNearlySynced = IsNearlySynced;
    return copy;
  }
};

}  // namespace domain::consensus::model::externalapi
