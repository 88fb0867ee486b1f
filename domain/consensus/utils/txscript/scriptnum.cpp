#include "domain/consensus/utils/txscript/scriptnum.h"

#include "domain/consensus/utils/txscript/error.h"
#include "util/hex/hex.h"

namespace domain::consensus::utils::txscript {

util::errors::Result<void> checkMinimalDataEncoding(std::span<const std::uint8_t> v) {
  if (v.empty()) return util::errors::Ok();
  // A last byte with only the sign bit (or nothing) set is allowed only when
  // the byte before it needs bit 7 for its magnitude.
  if ((v.back() & 0x7f) == 0) {
    if (v.size() == 1 || (v[v.size() - 2] & 0x80) == 0) {
      return scriptError(ErrMinimalData, util::errors::Sprintf(
                                             "numeric value encoded as %s is not minimally encoded",
                                             util::hex::Encode(v)));
    }
  }
  return util::errors::Ok();
}

util::errors::Result<scriptNum> makeScriptNum(std::span<const std::uint8_t> v, int maxLen) {
  QEL_CHECK(maxLen >= 0 && maxLen <= 8, "script number length limit %d outside 0..8", maxLen);
  if (v.size() > static_cast<size_t>(maxLen)) {
    return scriptError(
        ErrNumberTooBig,
        util::errors::Sprintf(
            "numeric value encoded as %s is %d bytes which exceeds the max allowed of %d",
            util::hex::Encode(v), v.size(), maxLen));
  }
  QEL_RETURN_IF_ERROR(checkMinimalDataEncoding(v));
  if (v.empty()) return scriptNum{0};
  // At most 8 bytes reach here (maxLen is 4 in the engine), so the magnitude
  // fits in 63 bits once the sign bit is cleared.
  std::uint64_t magnitude = 0;
  for (size_t i = 0; i < v.size(); ++i) magnitude |= static_cast<std::uint64_t>(v[i]) << (8 * i);
  const std::uint64_t signBit = std::uint64_t{0x80} << (8 * (v.size() - 1));
  if ((magnitude & signBit) != 0) {
    magnitude &= ~signBit;
    return -static_cast<scriptNum>(magnitude);
  }
  return static_cast<scriptNum>(magnitude);
}

std::vector<std::uint8_t> Bytes(scriptNum n) {
  std::vector<std::uint8_t> out;
  if (n == 0) return out;
  const bool negative = n < 0;
  // Unsigned negation: defined for every value, the smallest included.
  std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  out.reserve(9);
  while (magnitude > 0) {
    out.push_back(static_cast<std::uint8_t>(magnitude & 0xff));
    magnitude >>= 8;
  }
  if ((out.back() & 0x80) != 0) {
    out.push_back(negative ? 0x80 : 0x00);
  } else if (negative) {
    out.back() |= 0x80;
  }
  return out;
}

std::int32_t Int32(scriptNum n) {
  if (n > maxInt32) return maxInt32;
  if (n < minInt32) return minInt32;
  return static_cast<std::int32_t>(n);
}

}  // namespace domain::consensus::utils::txscript
