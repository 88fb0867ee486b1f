#pragma once

// Log levels: the lowest level a logger or a writer lets through, and the
// level of a line.

#include <array>
#include <compare>
#include <cstdint>
#include <string_view>
#include <utility>

namespace infrastructure::logger {

struct Level {
  std::uint32_t value = 0;

  // The tag of the level in a line ("TRC" ... "CRT"); "OFF" for every value
  // above the critical level.
  std::string_view String() const;

  friend constexpr auto operator<=>(const Level&, const Level&) = default;
};

inline constexpr Level LevelTrace{0};
inline constexpr Level LevelDebug{1};
inline constexpr Level LevelInfo{2};
inline constexpr Level LevelWarn{3};
inline constexpr Level LevelError{4};
inline constexpr Level LevelCritical{5};
inline constexpr Level LevelOff{6};

inline constexpr std::array<std::string_view, 7> levelStrs = {"TRC", "DBG", "INF", "WRN",
                                                              "ERR", "CRT", "OFF"};

// The level named by `text`, in any case: "trace"/"trc", "debug"/"dbg",
// "info"/"inf", "warn"/"wrn", "error"/"err", "critical"/"crt", "off".
// Unknown text gives (LevelInfo, false).
std::pair<Level, bool> LevelFromString(std::string_view text);

}  // namespace infrastructure::logger
