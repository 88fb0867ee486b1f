// Decodes an untrusted override file. Whatever decodes must survive being
// applied to the development network (no division by zero, no wrapped
// depth, k small enough for the colouring's 8-bit counts) and
// must read back the same after being written out again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "infrastructure/config/override_dag_params.h"

namespace {

using infrastructure::config::overrideDAGParamsConfig;

// Leaves an absent field out of the object instead of writing null, so the output carries only the
// keys the input really set.
template <typename T>
void put(nlohmann::json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

// Writes the fields back under the names the decoder reads. A new field needs a line here as well:
// without it the reread config would lack the value and the comparison below would abort. The four
// ignored fields are included because operator== compares them too.
std::string encode(const overrideDAGParamsConfig& c) {
  nlohmann::json j = nlohmann::json::object();
  put(j, "k", c.K);
  put(j, "maxBlockParents", c.MaxBlockParents);
  put(j, "mergeSetSizeLimit", c.MergeSetSizeLimit);
  put(j, "maxBlockMass", c.MaxBlockMass);
  put(j, "maxCoinbasePayloadLength", c.MaxCoinbasePayloadLength);
  put(j, "massPerTxByte", c.MassPerTxByte);
  put(j, "massPerScriptPubKeyByte", c.MassPerScriptPubKeyByte);
  put(j, "massPerSigOp", c.MassPerSigOp);
  put(j, "coinbasePayloadScriptPublicKeyMaxLength", c.CoinbasePayloadScriptPublicKeyMaxLength);
  put(j, "powMax", c.PowMax);
  put(j, "blockCoinbaseMaturity", c.BlockCoinbaseMaturity);
  put(j, "subsidyGenesisReward", c.SubsidyGenesisReward);
  put(j, "targetTimePerBlockInMilliSeconds", c.TargetTimePerBlockInMilliSeconds);
  put(j, "finalityDuration", c.FinalityDuration);
  put(j, "timestampDeviationTolerance", c.TimestampDeviationTolerance);
  put(j, "difficultyAdjustmentWindowSize", c.DifficultyAdjustmentWindowSize);
  put(j, "relayNonStdTxs", c.RelayNonStdTxs);
  put(j, "acceptUnroutable", c.AcceptUnroutable);
  put(j, "enableNonNativeSubnetworks", c.EnableNonNativeSubnetworks);
  put(j, "skipProofOfWork", c.SkipProofOfWork);
  put(j, "subsidyPastRewardMultiplier", c.SubsidyPastRewardMultiplier);
  put(j, "subsidyMergeSetRewardMultiplier", c.SubsidyMergeSetRewardMultiplier);
  put(j, "disableDifficultyAdjustment", c.DisableDifficultyAdjustment);
  put(j, "hardForkOmitGenesisFromParentsDaaScore", c.HardForkOmitGenesisFromParentsDaaScore);
  // Doubles are dumped with enough digits to read back to the same value, so the exact comparison
  // holds for the multipliers.
  return j.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  auto config = infrastructure::config::decodeOverrideDAGParams(in);
  if (!config) return 0;

  std::istringstream again(encode(*config));
  auto reread = infrastructure::config::decodeOverrideDAGParams(again);
  if (!reread || !(*reread == *config)) std::abort();

  domain::dagconfig::Params params = domain::dagconfig::DevnetParams();
  // Applying may still fail, for example on a powMax that is not hexadecimal. The parameters can
  // then be partly set, so they are checked only after success.
  if (infrastructure::config::applyOverrideDAGParams(*config, params)) {
    // Comes first because FinalityDepth() below divides by the block time.
    if (params.TargetTimePerBlock.count() <= 0 || params.FinalityDuration.count() <= 0 ||
        params.DifficultyAdjustmentWindowSize <= 0) {
      std::abort();
    }
    // The depths must come out as computed without wrapping.
    using u128 = unsigned __int128;
    // k is widened so that the sum is done in 128 bits: at most 4 x (2^64 - 1) x 254 plus smaller
    // terms, below 2^75. A wrapped 64-bit depth would therefore differ from it.
    const u128 k = params.K;
    const u128 exact =
        2 * u128{params.FinalityDepth()} + 4 * u128{params.MergeSetSizeLimit} * k + 2 * k + 2;
    if (params.K > 254 || exact != params.PruningDepth()) std::abort();
  }
  return 0;
}
