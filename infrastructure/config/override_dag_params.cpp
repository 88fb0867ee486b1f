#include "infrastructure/config/override_dag_params.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "util/difficulty/difficulty.h"

namespace infrastructure::config {

namespace {

using json = nlohmann::json;
using util::errors::Error;
using util::errors::Result;

constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;

Error invalidValue(const char* key, const json& value, const char* expected) {
  return Error::New(fmt::format("invalid override DAG params: \"{}\" must be {}, got {}", key,
                                expected, value.dump()));
}

// nlohmann converts an out-of-range number silently (300 into 8 bits is 44),
// so every number is checked against its field's range here first. Integers
// written with a fraction or an exponent are not integers.
template <typename T>
Result<std::optional<T>> readInteger(const json& obj, const char* key, const char* expected) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<T>();
  const json& v = *it;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::optional<T>(static_cast<T>(u));
    }
  } else if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (s >= std::numeric_limits<T>::min() && s <= std::numeric_limits<T>::max()) {
        return std::optional<T>(static_cast<T>(s));
      }
    } else {
      if (s >= 0 && static_cast<std::uint64_t>(s) <=
                        static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::optional<T>(static_cast<T>(s));
      }
    }
  }
  return invalidValue(key, v, expected);
}

Result<std::optional<bool>> readBool(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<bool>();
  if (!it->is_boolean()) return invalidValue(key, *it, "true or false");
  return std::optional<bool>(it->get<bool>());
}

Result<std::optional<std::string>> readText(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalidValue(key, *it, "a text");
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<double>> readNumber(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<double>();
  if (!it->is_number()) return invalidValue(key, *it, "a number");
  return std::optional<double>(it->get<double>());
}

// A duration in milliseconds that the network divides by: zero or less would
// crash or wrap the depths, and it must still fit once in nanoseconds.
Result<std::optional<std::int64_t>> readMilliseconds(const json& obj, const char* key) {
  QEL_ASSIGN_OR_RETURN(auto ms, readInteger<std::int64_t>(obj, key, "a signed 64-bit integer"));
  if (!ms) return ms;
  if (*ms <= 0) {
    return Error::New(fmt::format(
        "invalid override DAG params: \"{}\" must be a positive number of milliseconds, got {}",
        key, *ms));
  }
  if (*ms > std::numeric_limits<std::int64_t>::max() / kNanosecondsPerMillisecond) {
    return Error::New(fmt::format(
        "invalid override DAG params: \"{}\" of {} milliseconds is too long a duration", key, *ms));
  }
  return ms;
}

}  // namespace

Result<overrideDAGParamsConfig> decodeOverrideDAGParams(std::istream& in) {
  json obj;
  try {
    // Reads one value and leaves whatever follows it.
    in >> obj;
  } catch (const json::exception& e) {
    return Error::New(fmt::format("invalid override DAG params: {}", e.what()));
  }
  if (!obj.is_object()) {
    return Error::New(fmt::format("invalid override DAG params: expected a JSON object, got {}",
                                  obj.type_name()));
  }

  constexpr const char* kByte = "an integer from 0 to 255";
  constexpr const char* kUnsigned = "an unsigned 64-bit integer";
  constexpr const char* kSigned = "a signed 64-bit integer";
  overrideDAGParamsConfig c;
  QEL_ASSIGN_OR_RETURN(c.K, readInteger<std::uint8_t>(obj, "k", kByte));
  QEL_ASSIGN_OR_RETURN(c.MaxBlockParents, readInteger<std::uint8_t>(obj, "maxBlockParents", kByte));
  QEL_ASSIGN_OR_RETURN(c.MergeSetSizeLimit,
                       readInteger<std::uint64_t>(obj, "mergeSetSizeLimit", kUnsigned));
  QEL_ASSIGN_OR_RETURN(c.MaxBlockMass, readInteger<std::uint64_t>(obj, "maxBlockMass", kUnsigned));
  QEL_ASSIGN_OR_RETURN(c.MaxCoinbasePayloadLength,
                       readInteger<std::uint64_t>(obj, "maxCoinbasePayloadLength", kUnsigned));
  QEL_ASSIGN_OR_RETURN(c.MassPerTxByte,
                       readInteger<std::uint64_t>(obj, "massPerTxByte", kUnsigned));
  QEL_ASSIGN_OR_RETURN(c.MassPerScriptPubKeyByte,
                       readInteger<std::uint64_t>(obj, "massPerScriptPubKeyByte", kUnsigned));
  QEL_ASSIGN_OR_RETURN(c.MassPerSigOp, readInteger<std::uint64_t>(obj, "massPerSigOp", kUnsigned));
  QEL_ASSIGN_OR_RETURN(
      c.CoinbasePayloadScriptPublicKeyMaxLength,
      readInteger<std::uint8_t>(obj, "coinbasePayloadScriptPublicKeyMaxLength", kByte));
  QEL_ASSIGN_OR_RETURN(c.PowMax, readText(obj, "powMax"));
  QEL_ASSIGN_OR_RETURN(c.BlockCoinbaseMaturity,
                       readInteger<std::uint64_t>(obj, "blockCoinbaseMaturity", kUnsigned));
  QEL_ASSIGN_OR_RETURN(c.SubsidyGenesisReward,
                       readInteger<std::uint64_t>(obj, "subsidyGenesisReward", kUnsigned));
  QEL_ASSIGN_OR_RETURN(c.TargetTimePerBlockInMilliSeconds,
                       readMilliseconds(obj, "targetTimePerBlockInMilliSeconds"));
  QEL_ASSIGN_OR_RETURN(c.FinalityDuration, readMilliseconds(obj, "finalityDuration"));
  QEL_ASSIGN_OR_RETURN(c.TimestampDeviationTolerance,
                       readInteger<std::int64_t>(obj, "timestampDeviationTolerance", kSigned));
  QEL_ASSIGN_OR_RETURN(c.DifficultyAdjustmentWindowSize,
                       readInteger<std::int64_t>(obj, "difficultyAdjustmentWindowSize", kSigned));
  if (c.DifficultyAdjustmentWindowSize && *c.DifficultyAdjustmentWindowSize <= 0) {
    return Error::New(fmt::format(
        "invalid override DAG params: \"difficultyAdjustmentWindowSize\" must be a positive "
        "number of blocks, got {}",
        *c.DifficultyAdjustmentWindowSize));
  }
  QEL_ASSIGN_OR_RETURN(c.RelayNonStdTxs, readBool(obj, "relayNonStdTxs"));
  QEL_ASSIGN_OR_RETURN(c.AcceptUnroutable, readBool(obj, "acceptUnroutable"));
  QEL_ASSIGN_OR_RETURN(c.EnableNonNativeSubnetworks, readBool(obj, "enableNonNativeSubnetworks"));
  QEL_ASSIGN_OR_RETURN(c.SkipProofOfWork, readBool(obj, "skipProofOfWork"));
  QEL_ASSIGN_OR_RETURN(c.SubsidyPastRewardMultiplier,
                       readNumber(obj, "subsidyPastRewardMultiplier"));
  QEL_ASSIGN_OR_RETURN(c.SubsidyMergeSetRewardMultiplier,
                       readNumber(obj, "subsidyMergeSetRewardMultiplier"));
  QEL_ASSIGN_OR_RETURN(c.DisableDifficultyAdjustment, readBool(obj, "disableDifficultyAdjustment"));
  QEL_ASSIGN_OR_RETURN(
      c.HardForkOmitGenesisFromParentsDaaScore,
      readInteger<std::uint64_t>(obj, "hardForkOmitGenesisFromParentsDaaScore", kUnsigned));
  return c;
}

Result<void> applyOverrideDAGParams(const overrideDAGParamsConfig& c,
                                    domain::dagconfig::Params& p) {
  if (c.K) p.K = *c.K;
  if (c.MaxBlockParents) p.MaxBlockParents = *c.MaxBlockParents;
  if (c.MergeSetSizeLimit) p.MergeSetSizeLimit = *c.MergeSetSizeLimit;
  if (c.MaxBlockMass) p.MaxBlockMass = *c.MaxBlockMass;
  if (c.MaxCoinbasePayloadLength) p.MaxCoinbasePayloadLength = *c.MaxCoinbasePayloadLength;
  if (c.MassPerTxByte) p.MassPerTxByte = *c.MassPerTxByte;
  if (c.MassPerScriptPubKeyByte) p.MassPerScriptPubKeyByte = *c.MassPerScriptPubKeyByte;
  if (c.MassPerSigOp) p.MassPerSigOp = *c.MassPerSigOp;
  if (c.CoinbasePayloadScriptPublicKeyMaxLength) {
    p.CoinbasePayloadScriptPublicKeyMaxLength = *c.CoinbasePayloadScriptPublicKeyMaxLength;
  }
  if (c.PowMax) {
    auto powMax = util::bigint::BigInt::FromString(*c.PowMax, 16);
    if (!powMax) {
      return Error::Newf(util::errors::SourceLocation::current(), "couldn't convert %s to big int",
                         *c.PowMax);
    }
    util::bigint::BigInt genesisTarget =
        util::difficulty::CompactToBig(p.GenesisBlock->Header->Bits());
    if (*powMax < genesisTarget) {
      return Error::Newf(util::errors::SourceLocation::current(),
                         "powMax (%s) is smaller than genesis's target (%s)", powMax->ToString(16),
                         genesisTarget.ToString(16));
    }
    p.PowMax = *powMax;
  }
  if (c.BlockCoinbaseMaturity) p.BlockCoinbaseMaturity = *c.BlockCoinbaseMaturity;
  if (c.SubsidyGenesisReward) p.SubsidyGenesisReward = *c.SubsidyGenesisReward;
  if (c.TargetTimePerBlockInMilliSeconds) {
    p.TargetTimePerBlock =
        std::chrono::nanoseconds(*c.TargetTimePerBlockInMilliSeconds * kNanosecondsPerMillisecond);
  }
  if (c.FinalityDuration) {
    p.FinalityDuration = std::chrono::nanoseconds(*c.FinalityDuration * kNanosecondsPerMillisecond);
  }
  if (c.TimestampDeviationTolerance) p.TimestampDeviationTolerance = *c.TimestampDeviationTolerance;
  if (c.DifficultyAdjustmentWindowSize) {
    p.DifficultyAdjustmentWindowSize = *c.DifficultyAdjustmentWindowSize;
  }
  if (c.RelayNonStdTxs) p.RelayNonStdTxs = *c.RelayNonStdTxs;
  if (c.AcceptUnroutable) p.AcceptUnroutable = *c.AcceptUnroutable;
  if (c.EnableNonNativeSubnetworks) p.EnableNonNativeSubnetworks = *c.EnableNonNativeSubnetworks;
  if (c.SkipProofOfWork) p.SkipProofOfWork = *c.SkipProofOfWork;
  return util::errors::Ok();
}

}  // namespace infrastructure::config
