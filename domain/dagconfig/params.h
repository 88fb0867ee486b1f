#pragma once

// The parameters of the four networks the node can run. Each record is built
// once, on first use, together with its genesis block; afterwards only the
// start-up override of the development network's parameters writes to one
// (infrastructure/config), before any other task reads them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/appmessage/olvexoxanet.h"
#include "domain/consensus/model/externalapi/block.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "util/address.h"
#include "util/bigint/bigint.h"
#include "util/errors/errors.h"

namespace domain::dagconfig {

using KType = std::uint8_t;

struct Params {
  // GHOSTDAG's k.
  KType K = 0;
  // Peers must announce the same name; the application folder has a
  // sub-folder of this name.
  std::string Name;
  app::appmessage::OlvexoxaNet Net;
  std::string RPCPort;
  std::string DefaultPort;
  std::vector<std::string> DNSSeeds;
  std::vector<std::string> GRPCSeeds;
  // Shared by every copy of the parameters, so never written: inserting the
  // genesis fills in fees, masses and UTXO entries, and the code that does so
  // works on a Clone. The transactions stay reachable as writable through
  // the const block (the list holds plain references); writing them is the
  // same fault.
  std::shared_ptr<const consensus::model::externalapi::DomainBlock> GenesisBlock;
  consensus::model::externalapi::DomainHash GenesisHash;
  // The highest allowed proof-of-work target.
  util::bigint::BigInt PowMax;
  // DAA-score distance before a coinbase output may be spent.
  std::uint64_t BlockCoinbaseMaturity = 0;
  // In Teph.
  std::uint64_t SubsidyGenesisReward = 0;
  std::uint64_t PreDeflationaryPhaseBaseSubsidy = 0;
  std::uint64_t DeflationaryPhaseBaseSubsidy = 0;
  std::chrono::nanoseconds TargetTimePerBlock{0};
  std::chrono::nanoseconds FinalityDuration{0};
  // In blocks.
  std::int64_t TimestampDeviationTolerance = 0;
  std::int64_t DifficultyAdjustmentWindowSize = 0;
  // Not read by any component.
  std::uint64_t RuleChangeActivationThreshold = 0;
  std::uint64_t MinerConfirmationWindow = 0;
  bool RelayNonStdTxs = false;
  bool AcceptUnroutable = false;
  util::Bech32Prefix Prefix = util::Bech32PrefixUnknown;
  // Not read by any component.
  std::uint8_t PrivateKeyID = 0;
  bool EnableNonNativeSubnetworks = false;
  bool DisableDifficultyAdjustment = false;
  bool SkipProofOfWork = false;
  // In bytes.
  std::uint64_t MaxCoinbasePayloadLength = 0;
  std::uint64_t MaxBlockMass = 0;
  KType MaxBlockParents = 0;
  std::uint64_t MassPerTxByte = 0;
  std::uint64_t MassPerScriptPubKeyByte = 0;
  std::uint64_t MassPerSigOp = 0;
  std::uint64_t MergeSetSizeLimit = 0;
  std::uint8_t CoinbasePayloadScriptPublicKeyMaxLength = 0;
  std::uint64_t PruningProofM = 0;
  std::uint64_t DeflationaryPhaseDaaScore = 0;
  bool DisallowDirectBlocksOnTopOfGenesis = false;
  int MaxBlockLevel = 0;
  // Bounded merge depth, in blocks.
  std::uint64_t MergeDepth = 0;

  // FinalityDuration / TargetTimePerBlock, computed on every call so that it
  // follows an override. Both durations must be positive.
  std::uint64_t FinalityDepth() const;
  // 2 x FinalityDepth + 4 x MergeSetSizeLimit x K + 2 x K + 2.
  std::uint64_t PruningDepth() const;
  // NormalizeAddress with this network's RPC port.
  util::errors::Result<std::string> NormalizeRPCServerAddress(std::string_view addr) const;
};

// The four networks. The references stay valid for the life of the program.
Params& MainnetParams();
Params& TestnetParams();
Params& SimnetParams();
Params& DevnetParams();

// "duplicate Olvex network".
extern const util::errors::Error ErrDuplicateNet;

// Records the network's Net; one already recorded (the four networks above
// are recorded first) is ErrDuplicateNet.
util::errors::Result<void> Register(const Params& params);

}  // namespace domain::dagconfig
