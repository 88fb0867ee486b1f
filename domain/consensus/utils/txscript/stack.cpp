/*
 * Keeps the script engine's items in one vector whose back is the top. Reads go through
 * PeekByteArray and removals through nipN, the two places that check a position and turn it into a
 * vector index. The group operations repeat one fixed position, because each push or move brings
 * the next wanted item into it. Their checks on n come first, so a refused count leaves the stack
 * untouched.
 */
#include "domain/consensus/utils/txscript/stack.h"

#include "domain/consensus/utils/txscript/error.h"

namespace domain::consensus::utils::txscript {

bool asBool(std::span<const std::uint8_t> item) {
  for (size_t i = 0; i < item.size(); ++i) {
    // The first non-zero byte settles the answer. {0x00, 0x00, 0x80} stops at i = 2, the last
    // byte, and is false; {0x80, 0x00} stops at i = 0, where 0x80 is not last, and is true.
    if (item[i] != 0) {
      // Negative zero is false too.
      return !(i == item.size() - 1 && item[i] == 0x80);
    }
  }
  return false;
}

std::vector<std::uint8_t> fromBool(bool v) {
  if (v) return {0x01};
  return {};
}

util::errors::Error stack::invalidIndex(std::int32_t idx) const {
  return scriptError(ErrInvalidStackOperation,
                     util::errors::Sprintf("index %d is invalid for stack size %d", idx, Depth()));
}

util::errors::Result<scriptNum> stack::PopInt() {
  // The item is off the stack before it is decoded, so a failed conversion still consumes it.
  QEL_ASSIGN_OR_RETURN(auto item, PopByteArray());
  return makeScriptNum(item, defaultScriptNumLen);
}

util::errors::Result<bool> stack::PopBool() {
  QEL_ASSIGN_OR_RETURN(auto item, PopByteArray());
  return asBool(item);
}

util::errors::Result<std::span<const std::uint8_t>> stack::PeekByteArray(std::int32_t idx) const {
  const std::int32_t size = Depth();
  if (idx < 0 || idx >= size) return invalidIndex(idx);
  // With size 4, idx 0 gives element 3, the top, and idx 3 gives element 0.
  const auto& item = stk_[static_cast<size_t>(size - idx - 1)];
  return std::span<const std::uint8_t>(item);
}

util::errors::Result<std::vector<std::uint8_t>> stack::nipN(std::int32_t idx) {
  const std::int32_t size = Depth();
  if (idx < 0 || idx >= size) return invalidIndex(idx);
  const auto pos = static_cast<std::ptrdiff_t>(size - idx - 1);
  // The bytes are moved out before erase shifts the idx items above down by one. For position 0,
  // which is a plain pop, nothing shifts.
  std::vector<std::uint8_t> item = std::move(stk_[static_cast<size_t>(pos)]);
  stk_.erase(stk_.begin() + pos);
  return item;
}

util::errors::Result<void> stack::NipN(std::int32_t idx) {
  QEL_RETURN_IF_ERROR(nipN(idx));
  return util::errors::Ok();
}

util::errors::Result<void> stack::Tuck() {
  QEL_ASSIGN_OR_RETURN(auto x2, PopByteArray());
  QEL_ASSIGN_OR_RETURN(auto x1, PopByteArray());
  // x2 goes back twice, so this push copies it and only the last one may move it. With a single
  // item on the stack the second pop has already failed, and x2 stays off.
  PushByteArray(x2);
  PushByteArray(std::move(x1));
  PushByteArray(std::move(x2));
  return util::errors::Ok();
}

util::errors::Result<void> stack::DropN(std::int32_t n) {
  if (n < 1) {
    return scriptError(ErrInvalidStackOperation,
                       util::errors::Sprintf("attempt to drop %d items from stack", n));
  }
  for (; n > 0; --n) QEL_RETURN_IF_ERROR(PopByteArray());
  return util::errors::Ok();
}

util::errors::Result<void> stack::DupN(std::int32_t n) {
  if (n < 1) {
    return scriptError(ErrInvalidStackOperation,
                       util::errors::Sprintf("attempt to dup %d stack items", n));
  }
  for (std::int32_t i = n; i > 0; --i) {
    // For n = 2 on 1 2 3 4, position 1 yields 3 and, after that push, 4. The depth only grows
    // here, so only the first pass can fail.
    QEL_ASSIGN_OR_RETURN(auto item, PeekByteArray(n - 1));
    PushByteArray(std::vector<std::uint8_t>(item.begin(), item.end()));
  }
  return util::errors::Ok();
}

util::errors::Result<void> stack::RotN(std::int32_t n) {
  if (n < 1) {
    return scriptError(ErrInvalidStackOperation,
                       util::errors::Sprintf("attempt to rotate %d stack items", n));
  }
  // Computed wide: a huge n gives an index no stack has, not an overflow.
  const std::int32_t entry = Int32(3 * static_cast<scriptNum>(n) - 1);
  for (std::int32_t i = n; i > 0; --i) {
    // A move keeps the depth, so either the first pass fails or none does. For n = 1 the entry is
    // 2, which lifts the third item over the two above it.
    QEL_ASSIGN_OR_RETURN(auto item, nipN(entry));
    PushByteArray(std::move(item));
  }
  return util::errors::Ok();
}

util::errors::Result<void> stack::SwapN(std::int32_t n) {
  if (n < 1) {
    return scriptError(ErrInvalidStackOperation,
                       util::errors::Sprintf("attempt to swap %d stack items", n));
  }
  const std::int32_t entry = Int32(2 * static_cast<scriptNum>(n) - 1);
  for (std::int32_t i = n; i > 0; --i) {
    // For n = 2 the entry is 3: on 1 2 3 4 this moves 1, then 2, leaving 3 4 1 2.
    QEL_ASSIGN_OR_RETURN(auto item, nipN(entry));
    PushByteArray(std::move(item));
  }
  return util::errors::Ok();
}

util::errors::Result<void> stack::OverN(std::int32_t n) {
  if (n < 1) {
    return scriptError(ErrInvalidStackOperation,
                       util::errors::Sprintf("attempt to perform over on %d stack items", n));
  }
  const std::int32_t entry = Int32(2 * static_cast<scriptNum>(n) - 1);
  for (; n > 0; --n) {
    QEL_ASSIGN_OR_RETURN(auto item, PeekByteArray(entry));
    PushByteArray(std::vector<std::uint8_t>(item.begin(), item.end()));
  }
  return util::errors::Ok();
}

util::errors::Result<void> stack::PickN(std::int32_t n) {
  QEL_ASSIGN_OR_RETURN(auto item, PeekByteArray(n));
  PushByteArray(std::vector<std::uint8_t>(item.begin(), item.end()));
  return util::errors::Ok();
}

util::errors::Result<void> stack::RollN(std::int32_t n) {
  QEL_ASSIGN_OR_RETURN(auto item, nipN(n));
  PushByteArray(std::move(item));
  return util::errors::Ok();
}

namespace {

// The canonical hex dump: offset, 16 bytes a line in two groups of eight,
// then the printable characters between bars.
void hexDump(std::string& out, const std::vector<std::uint8_t>& data) {
  for (size_t line = 0; line < data.size(); line += 16) {
    out += util::errors::Sprintf("%08x  ", line);
    std::string chars;
    for (size_t i = 0; i < 16; ++i) {
      if (line + i < data.size()) {
        const std::uint8_t b = data[line + i];
        out += util::errors::Sprintf("%02x ", b);
        chars += (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
      } else {
        // Three blanks match the width of one printed byte, so the bars line up on a short last
        // line.
        out += "   ";
      }
      if (i == 7) out += ' ';
    }
    out += " |" + chars + "|\n";
  }
}

}  // namespace

std::string stack::String() const {
  std::string out;
  for (const auto& item : stk_) {
    // hexDump writes nothing for zero bytes, so an empty item needs its own line to show up at
    // all.
    if (item.empty()) {
      out += "00000000  <empty>\n";
    } else {
      hexDump(out, item);
    }
  }
  return out;
}

}  // namespace domain::consensus::utils::txscript
