/*
 * Maps a network identifier to its name through a table built once, on first use.
 */
#include "app/appmessage/olvexoxanet.h"

#include <fmt/format.h>

#include <unordered_map>

namespace app::appmessage {

namespace {

const std::unordered_map<std::uint32_t, std::string>& olvexoxaNetStrings() {
  static const std::unordered_map<std::uint32_t, std::string> table{
      {Mainnet.Value(), "Mainnet"},
      {Testnet.Value(), "Testnet"},
      {Simnet.Value(), "Simnet"},
      {Devnet.Value(), "Devnet"},
  };
  return table;
}

}  // namespace

std::string OlvexoxaNet::String() const {
  const auto& table = olvexoxaNetStrings();
  if (auto it = table.find(value_); it != table.end()) return it->second;
  // Identifiers outside the table, zero included, are printed in decimal, so 0xffffffff appears as
  // 4294967295.
  return fmt::format("Unknown OlvexoxaNet ({})", value_);
}

}  // namespace app::appmessage
