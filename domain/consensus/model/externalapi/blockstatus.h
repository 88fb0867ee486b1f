#pragma once

#include <cstdint>
#include <string>

namespace domain::consensus::model::externalapi {

// The validation status of a block. Stored in the database and sent to RPC
// clients: the numeric values must never change.
enum class BlockStatus : std::uint8_t {
  StatusInvalid = 0,
  StatusUTXOValid = 1,
  StatusUTXOPendingVerification = 2,
  StatusDisqualifiedFromChain = 3,
  StatusHeaderOnly = 4,
};

// "Invalid", "Valid", "UTXOPendingVerification", "DisqualifiedFromChain",
// "HeaderOnly"; empty for any other value.
std::string String(BlockStatus status);

}  // namespace domain::consensus::model::externalapi
