#pragma once
// The UTXO index's logger (tag "UTIN").

#include <cstdint>
#include <string>

#include "infrastructure/logger/logger.h"

namespace domain::utxoindex {

infrastructure::logger::Logger& Log();

// Whether trace lines are written: their arguments cost a text per UTXO.
inline bool TraceEnabled() { return Log().Level() <= infrastructure::logger::LevelTrace; }

// A script public key string for a log line, in hexadecimal: the raw bytes
// of an outside script could break the line (or forge another).
inline std::string ScriptPublicKeyStringHex(const std::string& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * key.size());
  for (const char c : key) {
    const auto b = static_cast<std::uint8_t>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

}  // namespace domain::utxoindex
