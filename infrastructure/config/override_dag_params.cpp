/*
 * Reads a JSON object of optional parameter overrides and copies those present onto a network's
 * Params. Decoding parses the text under a nesting limit, then checks key after key for type and
 * range and stops at the first bad one, without touching any parameters. Applying first checks
 * that the resulting depths fit 64 bits, then writes field by field. A key that is absent or null
 * becomes an empty optional and leaves its parameter as it was.
 */
#include "infrastructure/config/override_dag_params.h"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

#include "infrastructure/config/echo.h"
#include "util/difficulty/difficulty.h"

namespace infrastructure::config {

namespace {

using json = nlohmann::json;
using util::errors::Error;
using util::errors::Result;

constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;
constexpr std::uint8_t kMaxK = 254;

// The replace handler matters: dump throws on invalid UTF-8 by default, and
// decodeOverrideDAGParams calls this outside its try block. The expected text completes the phrase
// "must be ..., got ...".
Error invalidValue(const char* key, const json& value, const char* expected) {
  return Error::New(
      fmt::format("invalid override DAG params: \"{}\" must be {}, got {}", key, expected,
                  echoValue(value.dump(-1, ' ', false, json::error_handler_t::replace))));
}

// The deepest nesting of arrays and objects read. The keys that count are
// all at the top; the limit only keeps a hostile file from building a value
// whose handling recurses once per level.
constexpr std::size_t kMaxNesting = 64;

// Builds the value as the library's own reader does, but stops at the
// nesting limit and keeps a syntax error as a message instead of throwing.
class boundedReader {
 public:
  // The reader writes straight into result, which must outlive it. The false turns off the
  // library's exceptions for errors reported through the builder.
  explicit boundedReader(json& result) : dom_(result, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& text) {
    return dom_.number_float(v, text);
  }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  // enter runs first, so a container beyond the limit is refused before the builder adds it to the
  // value.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(json::string_t& k) { return dom_.key(k); }
  // Undoes the count made in enter, so depth_ measures open containers, not the total number: a
  // long list of sibling objects stays at the same depth.
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // A template because the parser passes different exception classes, for syntax errors and for
  // numbers out of range. Returning false makes sax_parse return false, and the caller then
  // fetches the text through error().
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error_ = ex.what();
    return false;
  }

  // Why reading stopped; empty when it did not.
  const std::string& error() const { return error_; }

 private:
  // The outermost object counts as level 1, so 64 open containers pass and the 65th stops the
  // parse.
  bool enter() {
    if (++depth_ <= kMaxNesting) return true;
    error_ = fmt::format("nested deeper than {} levels", kMaxNesting);
    return false;
  }

  // This type lives in the library's detail namespace, outside its public interface, so an upgrade
  // of nlohmann/json can change it.
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t depth_ = 0;
  std::string error_;
};

// nlohmann converts an out-of-range number silently (300 into 8 bits is 44),
// so every number is checked against its field's range here first. Integers
// written with a fraction or an exponent are not integers.
template <typename T>
Result<std::optional<T>> readInteger(const json& obj, const char* key, const char* expected) {
  auto it = obj.find(key);
  // Null means the same as a missing key: no override, and no error.
  if (it == obj.end() || it->is_null()) return std::optional<T>();
  const json& v = *it;
  // The unsigned test has to come first, since is_number_integer is also true for unsigned values.
  // Read as int64, a number such as 18446744073709551615 would turn negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::optional<T>(static_cast<T>(u));
    }
  } else if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    // A signed target can be compared directly. For an unsigned one the sign is tested first,
    // because casting -1 to 64 unsigned bits would make it the largest value there is.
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
  // Wrong types and numbers out of range both end here. For an 8-bit field, 300 fails the
  // comparison with 255; 1.0 and 1e3 are stored as floats and match neither branch.
  return invalidValue(key, v, expected);
}

// Nothing is converted: 1 and "true" are refused like any other type.
Result<std::optional<bool>> readBool(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<bool>();
  if (!it->is_boolean()) return invalidValue(key, *it, "true or false");
  return std::optional<bool>(it->get<bool>());
}

// Checks only that the value is a string. Whether powMax is a hexadecimal number is found out in
// applyOverrideDAGParams.
Result<std::optional<std::string>> readText(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalidValue(key, *it, "a text");
  return std::optional<std::string>(it->get<std::string>());
}

// Integers are accepted too and become doubles.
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
  // An absent duration has to leave here, before the checks below dereference it.
  if (!ms) return ms;
  if (*ms <= 0) {
    return Error::New(fmt::format(
        "invalid override DAG params: \"{}\" must be a positive number of milliseconds, got {}",
        key, *ms));
  }
  // Dividing the limit avoids the overflow that multiplying the value would risk. The longest
  // duration accepted is 9223372036854 ms; checkDerivedDepths and applyOverrideDAGParams multiply
  // by the same factor and rely on this bound.
  if (*ms > std::numeric_limits<std::int64_t>::max() / kNanosecondsPerMillisecond) {
    return Error::New(fmt::format(
        "invalid override DAG params: \"{}\" of {} milliseconds is too long a duration", key, *ms));
  }
  return ms;
}

}  // namespace

Result<overrideDAGParamsConfig> decodeOverrideDAGParams(std::istream& in) {
  json obj;
  // Exceptions that do not pass through the reader's parse_error are turned into the same kind of
  // error, so callers have one way to learn of a failure.
  try {
    boundedReader reader(obj);
    // Reads one value and leaves whatever follows it (not strict).
    if (!json::sax_parse(in, &reader, json::input_format_t::json, false)) {
      return Error::New(fmt::format("invalid override DAG params: {}",
                                    echoValue(reader.error(), kMessageEchoLimit)));
    }
  } catch (const std::exception& e) {
    return Error::New(
        fmt::format("invalid override DAG params: {}", echoValue(e.what(), kMessageEchoLimit)));
  }
  // find on a value that is not an object reports every key as missing, so without this check a
  // file holding [1] would count as an override that changes nothing.
  if (!obj.is_object()) {
    return Error::New(fmt::format("invalid override DAG params: expected a JSON object, got {}",
                                  obj.type_name()));
  }

  constexpr const char* kByte = "an integer from 0 to 255";
  // GHOSTDAG counts up to k + 1 blues in 8 bits: k = 255 would wrap to 0.
  constexpr const char* kK = "an integer from 0 to 254";
  constexpr const char* kUnsigned = "an unsigned 64-bit integer";
  constexpr const char* kSigned = "a signed 64-bit integer";
  overrideDAGParamsConfig c;
  QEL_ASSIGN_OR_RETURN(c.K, readInteger<std::uint8_t>(obj, "k", kK));
  // The 8-bit range in readInteger lets 255 through, so it is refused here with the same wording
  // that 256 gets there. Indexing obj cannot insert a key, as c.K is set only when "k" exists.
  if (c.K && *c.K > kMaxK) return invalidValue("k", obj["k"], kK);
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
  // Zero passes readInteger as a valid signed number, so the sign needs this check of its own.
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
  // This multiplier and the next three values are checked for type but not copied by
  // applyOverrideDAGParams. A wrong type in one of them still rejects the file.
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

// Works out the depths the network would have after the override, taking each input from c when
// set and from p otherwise. The mixture has to be checked because a value can be harmless alone
// and overflow together with a built-in one. Nothing is written here.
Result<void> checkDerivedDepths(const overrideDAGParamsConfig& c,
                                const domain::dagconfig::Params& p) {
  using u128 = unsigned __int128;
  // Both durations are brought to nanoseconds before they are divided. For example, 86400000 ms
  // over 100 ms per block gives a finality depth of 864000.
  const auto nanoseconds = [](const std::optional<std::int64_t>& ms, std::chrono::nanoseconds d) {
    return ms ? *ms * kNanosecondsPerMillisecond : d.count();
  };
  const std::int64_t target = nanoseconds(c.TargetTimePerBlockInMilliSeconds, p.TargetTimePerBlock);
  const std::int64_t finality = nanoseconds(c.FinalityDuration, p.FinalityDuration);
  const u128 k = c.K ? *c.K : p.K;
  const u128 mergeSetSizeLimit = c.MergeSetSizeLimit ? *c.MergeSetSizeLimit : p.MergeSetSizeLimit;
  constexpr u128 kMax = std::numeric_limits<std::uint64_t>::max();
  // Both durations are positive (decoding and the built-in values see to
  // it), so the quotient fits; the pruning depth is where 64 bits can wrap.
  const u128 finalityDepth = static_cast<u128>(finality / target);
  // Computed in 128 bits so that the sum itself cannot wrap: with k at most 254 from an override,
  // the product stays below 2^74. In 64 bits an overflow could come out as a small, plausible
  // depth.
  const u128 pruningDepth = 2 * finalityDepth + 4 * mergeSetSizeLimit * k + 2 * k + 2;
  if (finalityDepth > kMax || pruningDepth > kMax) {
    return Error::New(
        fmt::format("invalid override DAG params: the pruning depth (2 x finality depth {} + 4 x "
                    "mergeSetSizeLimit {} x k {} + 2 x k + 2) does not fit 64 bits",
                    static_cast<std::uint64_t>(finalityDepth),
                    static_cast<std::uint64_t>(mergeSetSizeLimit), static_cast<unsigned>(k)));
  }
  return util::errors::Ok();
}

Result<void> applyOverrideDAGParams(const overrideDAGParamsConfig& c,
                                    domain::dagconfig::Params& p) {
  // Checked before anything is set: the values are a decoding error.
  QEL_RETURN_IF_ERROR(checkDerivedDepths(c, p));
  // The order of the assignments shows when powMax is refused: the fields set above that check
  // keep their new values, and those below it keep the old ones.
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
  // The text is read as base 16, without a prefix in the forms the messages print.
  if (c.PowMax) {
    auto powMax = util::bigint::BigInt::FromString(*c.PowMax, 16);
    if (!powMax) {
      return Error::Newf(util::errors::SourceLocation::current(), "couldn't convert %s to big int",
                         echoValue(*c.PowMax));
    }
    util::bigint::BigInt genesisTarget =
        util::difficulty::CompactToBig(p.GenesisBlock->Header->Bits());
    // The limit may equal the genesis target but not be below it, which would put the network's
    // own first block outside its limit. The target is expanded from the compact bits in the
    // genesis header.
    if (*powMax < genesisTarget) {
      return Error::Newf(util::errors::SourceLocation::current(),
                         "powMax (%s) is smaller than genesis's target (%s)", powMax->ToString(16),
                         genesisTarget.ToString(16));
    }
    p.PowMax = *powMax;
  }
  if (c.BlockCoinbaseMaturity) p.BlockCoinbaseMaturity = *c.BlockCoinbaseMaturity;
  if (c.SubsidyGenesisReward) p.SubsidyGenesisReward = *c.SubsidyGenesisReward;
  // The product fits 64 bits only because readMilliseconds bounded the value; a config filled in
  // some other way has to keep to the same bound.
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
  // The conditions on these optionals test presence, not the value, so an explicit false in the
  // file is applied and can switch off a built-in true.
  if (c.RelayNonStdTxs) p.RelayNonStdTxs = *c.RelayNonStdTxs;
  if (c.AcceptUnroutable) p.AcceptUnroutable = *c.AcceptUnroutable;
  if (c.EnableNonNativeSubnetworks) p.EnableNonNativeSubnetworks = *c.EnableNonNativeSubnetworks;
  if (c.SkipProofOfWork) p.SkipProofOfWork = *c.SkipProofOfWork;
  return util::errors::Ok();
}

}  // namespace infrastructure::config
