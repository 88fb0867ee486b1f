#pragma once

// Amounts as the wallet's command line shows them in its tables.

#include <cstdint>
#include <string>

namespace cmd::qelwallet::utils {

// The amount in whole coins, right-aligned in 19 characters with 8
// decimals; 0 is 19 blanks, so that an empty column stays empty.
std::string FormatQum(std::uint64_t amount);

}  // namespace cmd::qelwallet::utils
