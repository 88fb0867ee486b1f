#pragma once

// Lists of transactions as the command line reads and writes them: each one
// in lower-case hexadecimal, joined by "_" with no separator at either end.
// Reading takes either letter case; an empty text is one empty transaction.
// The texts come from the command line, from files and from cosigners.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace cmd::qelwallet {

// A transaction file may hold this much: the daemon takes messages of at
// most 100,000,000 bytes, which this much hexadecimal text decodes to, and
// a bigger file would only be read to exhaust the memory.
inline constexpr std::size_t kMaxTransactionFileBytes = 200'000'000;

std::string encodeTransactionsToHex(const std::vector<std::vector<std::uint8_t>>& transactions);

// Error: the hexadecimal decoder's, for the first piece that does not decode.
util::errors::Result<std::vector<std::vector<std::uint8_t>>> decodeTransactionsFromHex(
    std::string_view text);

// The two checks of the options naming the transactions: exactly one of
// --transaction and --transaction-file. Errors: "Either --transaction or
// --transaction-file is required", "Both --transaction and
// --transaction-file cannot be passed at the same time".
util::errors::Result<void> checkTransactionOptions(const std::string& transaction,
                                                   const std::string& transactionFile);

// The file's text with white space at both ends removed. Errors: "Could not
// read hex from %s" wrapping the system's error; "transaction file %s is
// larger than %d bytes".
util::errors::Result<std::string> readTransactionFile(const std::string& path);

// The checks above, then the text of the option given, decoded.
util::errors::Result<std::vector<std::vector<std::uint8_t>>> readTransactions(
    const std::string& transaction, const std::string& transactionFile);

}  // namespace cmd::qelwallet
