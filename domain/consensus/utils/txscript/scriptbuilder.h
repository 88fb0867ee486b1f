#pragma once

// Writes scripts with canonical (minimal) pushes, the only pushes the engine
// executes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/errors/errors.h"

namespace domain::consensus::utils::txscript {

// The typed detail of every builder error; the error text is the text alone.
class ErrScriptNotCanonical final : public util::errors::ErrorDetail {
 public:
  explicit ErrScriptNotCanonical(std::string text) : text_(std::move(text)) {}
  const std::string& Error() const { return text_; }

 private:
  std::string text_;
};

inline constexpr size_t defaultScriptAlloc = 500;

// Calls chain; after the first error every later AddOp and AddData does
// nothing and Script returns that error.
class ScriptBuilder {
 public:
  ScriptBuilder() { script_.reserve(defaultScriptAlloc); }

  // Appends one opcode byte. Fails when the script would pass MaxScriptSize.
  ScriptBuilder& AddOp(std::uint8_t opcode);

  // Appends the canonical push of data: OP_0 for empty data and for the single
  // byte 0x00 (so that byte is pushed as the empty item, which reads as the
  // same number and boolean; scripts already built rely on this form),
  // OP_1..OP_16 for a single byte 0x01..0x10, OP_1NEGATE for 0x81, otherwise
  // the shortest OP_DATA_n / OP_PUSHDATA1 / OP_PUSHDATA2 form. Fails when the
  // script would pass MaxScriptSize or the data is longer than
  // MaxScriptElementSize.
  ScriptBuilder& AddData(std::span<const std::uint8_t> data);

  // Appends the push of a script number: OP_0, OP_1NEGATE or OP_1..OP_16
  // for 0, -1 and 1..16, otherwise the minimal little-endian sign-magnitude
  // encoding through AddData. The magnitude is taken as unsigned, so even
  // INT64_MIN pushes its nine-byte number. Fails, adding nothing, when one
  // more byte would pass MaxScriptSize.
  ScriptBuilder& AddInt64(std::int64_t value);

  // The script, or the first error met.
  util::errors::Result<std::vector<std::uint8_t>> Script() const;
  // The bytes written before the first error (all of them when there is none).
  const std::vector<std::uint8_t>& PartialScript() const { return script_; }

 private:
  void addData(std::span<const std::uint8_t> data);

  std::vector<std::uint8_t> script_;
  std::optional<util::errors::Error> err_;
};

inline ScriptBuilder NewScriptBuilder() { return ScriptBuilder(); }

}  // namespace domain::consensus::utils::txscript
