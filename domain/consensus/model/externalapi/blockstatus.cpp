/*
 * Turns a block status into its display name by using the numeric value as a table index.
 */
#include "domain/consensus/model/externalapi/blockstatus.h"

#include <array>
#include <string_view>

namespace domain::consensus::model::externalapi {

namespace {
// Entries must stay in the order of the enum's values: index 4 is StatusHeaderOnly.
constexpr std::array<std::string_view, 5> blockStatusStrings = {
    "Invalid", "Valid", "UTXOPendingVerification", "DisqualifiedFromChain", "HeaderOnly"};
}  // namespace

std::string String(BlockStatus status) {
  auto index = static_cast<size_t>(status);
  if (index >= blockStatusStrings.size()) return "";
  return std::string(blockStatusStrings[index]);
}

}  // namespace domain::consensus::model::externalapi
