/*
 * Converts log levels to their display text and back, accepting short and long names in any mix of
 * ASCII capitals and small letters.
 */
#include "infrastructure/logger/level.h"

#include <string>

namespace infrastructure::logger {

std::string_view Level::String() const {
  // A value past the table gets the last entry instead of reading out of bounds.
  return value < levelStrs.size() ? levelStrs[value] : levelStrs.back();
}

std::pair<Level, bool> LevelFromString(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Name {
    std::string_view shortName;
    std::string_view longName;
    Level level;
  };
  static constexpr Name kNames[] = {
      {"trc", "trace", LevelTrace}, {"dbg", "debug", LevelDebug},
      {"inf", "info", LevelInfo},   {"wrn", "warn", LevelWarn},
      {"err", "error", LevelError}, {"crt", "critical", LevelCritical},
      {"off", "off", LevelOff},
  };
  for (const Name& n : kNames) {
    if (lower == n.shortName || lower == n.longName) return {n.level, true};
  }
  // Callers must check the flag, because LevelInfo is also a valid match.
  return {LevelInfo, false};
}

}  // namespace infrastructure::logger
