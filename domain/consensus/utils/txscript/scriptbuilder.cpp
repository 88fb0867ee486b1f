/*
 * Builds a script by appending opcodes, data pushes and numbers, choosing the shortest push form
 * for each. Every public append first looks at err_ and then at the size limits, and writes only
 * when both allow it, so a refused append leaves script_ unchanged. The first error stays in err_,
 * which turns later appends into no-ops until Script reports it. AddInt64 writes small values
 * itself and hands longer encodings to AddData.
 */
#include "domain/consensus/utils/txscript/scriptbuilder.h"

#include <memory>

#include "domain/consensus/utils/txscript/engine.h"
#include "domain/consensus/utils/txscript/opcode.h"

namespace domain::consensus::utils::txscript {

namespace {

util::errors::Error notCanonical(std::string text) {
  // The detail takes a copy of the text, so it must be made before the text is moved into the
  // error.
  auto detail = std::make_shared<const ErrScriptNotCanonical>(text);
  return util::errors::Error::WithDetail(std::move(text), std::move(detail));
}

// Predicts how many bytes addData will write, so the limit can be tested before anything is
// appended. The two must change together: 75 bytes need 76, 76 bytes need 78 and 256 bytes need
// 259.
size_t canonicalDataSize(std::span<const std::uint8_t> data) {
  const size_t len = data.size();
  if (len == 0) return 1;
  if (len == 1 && (data[0] <= 16 || data[0] == 0x81)) return 1;
  if (len < OpPushData1) return 1 + len;
  if (len <= 0xff) return 2 + len;
  if (len <= 0xffff) return 3 + len;
  return 5 + len;
}

}  // namespace

ScriptBuilder& ScriptBuilder::AddOp(std::uint8_t opcode) {
  if (err_) return *this;
  if (script_.size() + 1 > static_cast<size_t>(MaxScriptSize)) {
    err_ = notCanonical(util::errors::Sprintf(
        "adding an opcode would exceed the maximum allowed canonical script length of %d",
        MaxScriptSize));
    return *this;
  }
  script_.push_back(opcode);
  return *this;
}

ScriptBuilder& ScriptBuilder::AddData(std::span<const std::uint8_t> data) {
  if (err_) return *this;
  const size_t dataSize = canonicalDataSize(data);
  // The total is tested before the element size, so data breaking both limits reports the script
  // length. The message gives the size with its push header, 11 for 10 data bytes.
  if (script_.size() + dataSize > static_cast<size_t>(MaxScriptSize)) {
    err_ = notCanonical(util::errors::Sprintf(
        "adding %d bytes of data would exceed the maximum allowed canonical script length of %d",
        dataSize, MaxScriptSize));
    return *this;
  }
  if (data.size() > static_cast<size_t>(MaxScriptElementSize)) {
    err_ = notCanonical(util::errors::Sprintf(
        "adding a data element of %d bytes would exceed the maximum allowed script element size "
        "of %d",
        data.size(), MaxScriptElementSize));
    return *this;
  }
  addData(data);
  return *this;
}

// Writes without any limit check; AddData has done them.
void ScriptBuilder::addData(std::span<const std::uint8_t> data) {
  const size_t len = data.size();
  if (len == 0 || (len == 1 && data[0] == 0)) {
    script_.push_back(Op0);
    return;
  }
  if (len == 1 && data[0] <= 16) {
    // Data byte 5 becomes Op1 + 4. Zero was handled above, as it would otherwise give the opcode
    // just below Op1.
    script_.push_back(static_cast<std::uint8_t>(Op1 - 1 + data[0]));
    return;
  }
  if (len == 1 && data[0] == 0x81) {
    script_.push_back(Op1Negate);
    return;
  }
  if (len < OpPushData1) {
    // For 1 to 75 bytes the opcode number is the length itself.
    script_.push_back(static_cast<std::uint8_t>(len));
  } else if (len <= 0xff) {
    script_.push_back(OpPushData1);
    script_.push_back(static_cast<std::uint8_t>(len));
  } else if (len <= 0xffff) {
    script_.push_back(OpPushData2);
    // Low byte first: 520 is 0x0208 and is written as 08 02.
    script_.push_back(static_cast<std::uint8_t>(len & 0xff));
    script_.push_back(static_cast<std::uint8_t>(len >> 8));
  } else {
    script_.push_back(OpPushData4);
    for (int i = 0; i < 4; ++i) script_.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  }
  script_.insert(script_.end(), data.begin(), data.end());
}

ScriptBuilder& ScriptBuilder::AddInt64(std::int64_t value) {
  if (err_) return *this;
  // Tests room for one byte only, enough for the short forms below. Longer numbers are measured
  // again in AddData, so 1000, which needs three bytes, passes here at 9999 and fails there with
  // the data message.
  if (script_.size() + 1 > static_cast<size_t>(MaxScriptSize)) {
    err_ = notCanonical(util::errors::Sprintf(
        "adding an integer would exceed the maximum allow canonical script length of %d",
        MaxScriptSize));
    return *this;
  }
  if (value == 0) {
    script_.push_back(Op0);
    return *this;
  }
  if (value == -1) {
    script_.push_back(Op1Negate);
    return *this;
  }
  if (value >= 1 && value <= 16) {
    script_.push_back(static_cast<std::uint8_t>(Op1 - 1 + value));
    return *this;
  }
  const bool negative = value < 0;
  // Two's complement negation in unsigned arithmetic: defined for INT64_MIN.
  std::uint64_t magnitude = static_cast<std::uint64_t>(value);
  if (negative) magnitude = ~magnitude + 1;
  // Eight bytes of magnitude and one more for the sign, which only INT64_MIN needs.
  std::uint8_t bytes[9];
  size_t len = 0;
  while (magnitude > 0) {
    bytes[len++] = static_cast<std::uint8_t>(magnitude & 0xff);
    magnitude >>= 8;
  }
  // Zero has returned above, so len is at least 1. The top bit of the last byte holds the sign; if
  // the magnitude already uses it, a byte is added: 128 becomes 80 00 and -128 becomes 80 80.
  if ((bytes[len - 1] & 0x80) != 0) {
    bytes[len++] = negative ? 0x80 : 0x00;
  } else if (negative) {
    // The top bit is free, so it takes the sign in place: -2 becomes 82.
    bytes[len - 1] |= 0x80;
  }
  return AddData(std::span<const std::uint8_t>(bytes, len));
}

util::errors::Result<std::vector<std::uint8_t>> ScriptBuilder::Script() const {
  if (err_) return *err_;
  return script_;
}

}  // namespace domain::consensus::utils::txscript
