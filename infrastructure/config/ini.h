#pragma once

// The INI form of the configuration file:
//
//   file    = [BOM] { line "\n" }
//   line    = blank | comment | section | setting
//   comment = [blanks] (";" | "#") any text        (whole lines only)
//   section = [blanks] "[" name "]" [blanks]
//   setting = [blanks] name [blanks] "=" value
//
// The value is everything after the first "=", with the blanks around it
// removed and nothing else touched: "=", "," and ";" inside it are part of
// it. A list option is written on several lines; a switch as name=1. BOM is
// the UTF-8 byte-order mark EF BB BF, which is skipped.

#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace infrastructure::config {

struct iniItem {
  std::string section;  // empty before the first section header
  std::string name;
  std::string value;
  int line = 0;  // 1-based
  friend bool operator==(const iniItem&, const iniItem&) = default;
};

// Splits `text` into its settings, in order. Errors name the line:
// "line %d: malformed section header", "line %d: missing '=' in setting",
// "line %d: empty option name".
util::errors::Result<std::vector<iniItem>> parseINI(std::string_view text);

// Writes `items` back in the form parseINI reads, a section header whenever
// the section changes.
std::string formatINI(const std::vector<iniItem>& items);

}  // namespace infrastructure::config
