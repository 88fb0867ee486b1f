#pragma once

// The development network's parameter override file: one JSON object whose
// keys are all optional. Decoding checks every value against its field's type
// and range, so that applying cannot fail halfway except at "powMax" (whose
// check needs the network).
//
//   "k": integer 0-254
//   "maxBlockParents", "coinbasePayloadScriptPublicKeyMaxLength":
//       integer 0-255
//   "mergeSetSizeLimit", "maxBlockMass", "maxCoinbasePayloadLength",
//   "massPerTxByte", "massPerScriptPubKeyByte", "massPerSigOp",
//   "blockCoinbaseMaturity", "subsidyGenesisReward": unsigned 64-bit integer
//   "powMax": text, a hexadecimal integer
//   "targetTimePerBlockInMilliSeconds", "finalityDuration" (milliseconds):
//       positive, and no more than fits 64-bit nanoseconds
//   "timestampDeviationTolerance": signed 64-bit integer
//   "difficultyAdjustmentWindowSize": positive signed 64-bit integer
//   "relayNonStdTxs", "acceptUnroutable", "enableNonNativeSubnetworks",
//   "skipProofOfWork": bool
//   read and ignored: "subsidyPastRewardMultiplier",
//   "subsidyMergeSetRewardMultiplier" (numbers), "disableDifficultyAdjustment"
//   (bool), "hardForkOmitGenesisFromParentsDaaScore" (unsigned integer)
// Other keys are ignored; null counts as absent. Arrays and objects nest at
// most 64 deep.

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

#include "domain/dagconfig/params.h"
#include "util/errors/errors.h"

namespace infrastructure::config {

struct overrideDAGParamsConfig {
  std::optional<std::uint8_t> K;
  std::optional<std::uint8_t> MaxBlockParents;
  std::optional<std::uint64_t> MergeSetSizeLimit;
  std::optional<std::uint64_t> MaxBlockMass;
  std::optional<std::uint64_t> MaxCoinbasePayloadLength;
  std::optional<std::uint64_t> MassPerTxByte;
  std::optional<std::uint64_t> MassPerScriptPubKeyByte;
  std::optional<std::uint64_t> MassPerSigOp;
  std::optional<std::uint8_t> CoinbasePayloadScriptPublicKeyMaxLength;
  std::optional<std::string> PowMax;
  std::optional<std::uint64_t> BlockCoinbaseMaturity;
  std::optional<std::uint64_t> SubsidyGenesisReward;
  std::optional<std::int64_t> TargetTimePerBlockInMilliSeconds;
  std::optional<std::int64_t> FinalityDuration;
  std::optional<std::int64_t> TimestampDeviationTolerance;
  std::optional<std::int64_t> DifficultyAdjustmentWindowSize;
  std::optional<bool> RelayNonStdTxs;
  std::optional<bool> AcceptUnroutable;
  std::optional<bool> EnableNonNativeSubnetworks;
  std::optional<bool> SkipProofOfWork;
  // Read and checked, never applied.
  std::optional<double> SubsidyPastRewardMultiplier;
  std::optional<double> SubsidyMergeSetRewardMultiplier;
  std::optional<bool> DisableDifficultyAdjustment;
  std::optional<std::uint64_t> HardForkOmitGenesisFromParentsDaaScore;

  friend bool operator==(const overrideDAGParamsConfig&, const overrideDAGParamsConfig&) = default;
};

// Decodes one JSON object from `in` (text after it is not read). Errors start
// with "invalid override DAG params: "; a quoted value or library message is
// shown through echoValue.
util::errors::Result<overrideDAGParamsConfig> decodeOverrideDAGParams(std::istream& in);

// Sets every present field of `params`, in the order of the fields above.
// Values that would make the pruning depth (2 x finality depth + 4 x
// mergeSetSizeLimit x k + 2 x k + 2, from the values after the override) not
// fit 64 bits are a decoding error, found before anything is set. Otherwise
// fails only at "powMax": "couldn't convert %s to big int", or "powMax (%s) is
// smaller than genesis's target (%s)"; the fields before it stay set.
util::errors::Result<void> applyOverrideDAGParams(const overrideDAGParamsConfig& config,
                                                  domain::dagconfig::Params& params);

}  // namespace infrastructure::config
