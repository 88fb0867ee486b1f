#pragma once

// The script engine's data stack and alternate stack: byte strings, bottom
// first. Position 0 in every operation is the top item. Every error carries
// the code ErrInvalidStackOperation; an operation that fails part-way leaves
// the items it already moved where they are.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "domain/consensus/utils/txscript/scriptnum.h"
#include "util/errors/errors.h"

namespace domain::consensus::utils::txscript {

// An item read as a boolean: false when every byte is 0x00, or every byte is
// 0x00 except a last 0x80 (negative zero); an empty item is false.
bool asBool(std::span<const std::uint8_t> item);
// True as the single byte 0x01, false as an empty item.
std::vector<std::uint8_t> fromBool(bool v);

class stack {
 public:
  std::int32_t Depth() const { return static_cast<std::int32_t>(stk_.size()); }

  void PushByteArray(std::vector<std::uint8_t> item) { stk_.push_back(std::move(item)); }
  void PushInt(scriptNum n) { PushByteArray(Bytes(n)); }
  void PushBool(bool v) { PushByteArray(fromBool(v)); }

  util::errors::Result<std::vector<std::uint8_t>> PopByteArray() { return nipN(0); }
  // Pops a number of at most 4 bytes, minimally encoded.
  util::errors::Result<scriptNum> PopInt();
  util::errors::Result<bool> PopBool();

  // The item at position idx (0 = top), valid until the stack changes.
  util::errors::Result<std::span<const std::uint8_t>> PeekByteArray(std::int32_t idx) const;

  // Removes and returns the item at position idx.
  util::errors::Result<std::vector<std::uint8_t>> nipN(std::int32_t idx);
  util::errors::Result<void> NipN(std::int32_t idx);

  // x1 x2 -> x2 x1 x2
  util::errors::Result<void> Tuck();
  util::errors::Result<void> DropN(std::int32_t n);
  // x1 x2 -> x1 x2 x1 x2 for n = 2.
  util::errors::Result<void> DupN(std::int32_t n);
  // x1 x2 x3 -> x2 x3 x1 for n = 1.
  util::errors::Result<void> RotN(std::int32_t n);
  // x1 x2 x3 x4 -> x3 x4 x1 x2 for n = 2.
  util::errors::Result<void> SwapN(std::int32_t n);
  // x1 x2 x3 x4 -> x1 x2 x3 x4 x1 x2 for n = 2.
  util::errors::Result<void> OverN(std::int32_t n);
  // Pushes a copy of the item at position n.
  util::errors::Result<void> PickN(std::int32_t n);
  // Moves the item at position n to the top.
  util::errors::Result<void> RollN(std::int32_t n);

  // A hexadecimal dump of every item, bottom first (trace output only).
  std::string String() const;

  // The items, bottom first.
  const std::vector<std::vector<std::uint8_t>>& Items() const { return stk_; }
  void SetItems(std::vector<std::vector<std::uint8_t>> items) { stk_ = std::move(items); }
  void Clear() { stk_.clear(); }

 private:
  util::errors::Error invalidIndex(std::int32_t idx) const;

  std::vector<std::vector<std::uint8_t>> stk_;
};

}  // namespace domain::consensus::utils::txscript
