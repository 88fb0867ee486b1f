// parse: prints what the given partially signed transactions do.

#include <iostream>
#include <string>

#include "cmd/qelwallet/commands.h"
#include "cmd/qelwallet/libqelwallet/serialization/serialization.h"
#include "cmd/qelwallet/transactions_hex.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/txscript/standard.h"
#include "util/hex/hex.h"

namespace cmd::qelwallet {

using util::errors::Result;
using util::errors::Sprintf;

namespace {

namespace txscript = domain::consensus::utils::txscript;

// The sums of a transaction's inputs and outputs overflow 64 bits with
// values taken from a file, so the fee is counted wider.
using wideAmount = __int128;

// Decodes each given transaction and prints its ID, its outputs and its fee, with the inputs added
// in verbose mode. Text is written as the loop goes, so when a later transaction fails to decode,
// the earlier ones have already been printed. Input amounts come from the data kept beside the
// transaction, output amounts from the transaction itself, and the fee is their difference, turned
// into decimal by the helper here.
std::string wideToString(wideAmount value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  // The lowest 128-bit value has no positive counterpart, so 1 is added before negating and again
  // after the cast: -5 becomes 4, then 5.
  unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-(value + 1)) + 1
                                         : static_cast<unsigned __int128>(value);
  std::string digits;
  // Digits come out lowest first, hence the insertion at the front. Zero would skip this loop and
  // give an empty string, so it is handled above.
  while (magnitude > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  return negative ? "-" + digits : digits;
}

// For display with two decimals: 123,456,789 prints as 1.23. The fee does not pass through here
// and stays exact.
double coins(std::uint64_t teph) { return static_cast<double>(teph) / 100'000'000.0; }

}  // namespace

Result<void> parse(const parseConfig& cfg) {
  const auto& params = cfg.Network.NetParams();
  QEL_ASSIGN_OR_RETURN(auto transactions, readTransactions(cfg.Transaction, cfg.TransactionFile));
  for (std::size_t number = 1; number <= transactions.size(); ++number) {
    QEL_ASSIGN_OR_RETURN(auto tx,
                         libqelwallet::serialization::DeserializePartiallySignedTransaction(
                             transactions[number - 1]));
    std::cout << Sprintf("Transaction #%d ID: \t%s\n", number,
                         domain::consensus::utils::consensushashing::TransactionID(tx.Tx).String())
              << "\n";

    wideAmount inputs = 0;
    for (std::size_t i = 0; i < tx.Tx.Inputs.size(); ++i) {
      const auto& input = tx.Tx.Inputs[i];
      const std::uint64_t value = tx.PartiallySignedInputs[i].PrevOutput.Value;
      if (cfg.Verbose) {
        std::cout << Sprintf("Input %d: \tOutpoint: %s:%d \tAmount: %.2f Olvex\n", i,
                             input.PreviousOutpoint.TransactionID.String(),
                             std::int64_t{input.PreviousOutpoint.Index}, coins(value));
      }
      // Added outside the verbose check, as the fee is printed in both modes.
      inputs += value;
    }
    if (cfg.Verbose) std::cout << "\n";

    wideAmount outputs = 0;
    for (std::size_t i = 0; i < tx.Tx.Outputs.size(); ++i) {
      const auto& output = tx.Tx.Outputs[i];
      QEL_ASSIGN_OR_RETURN(const auto extracted,
                           txscript::ExtractScriptPubKeyAddress(output.ScriptPublicKey, params));
      std::string recipient;
      // An output without an address is shown by its script in hex instead of ending the run.
      if (extracted.Class == txscript::NonStandardTy || extracted.Address == nullptr) {
        recipient = Sprintf("<Non-standard transaction script public key: %s>",
                            util::hex::Encode(output.ScriptPublicKey.Script));
      } else {
        recipient = extracted.Address->String();
      }
      std::cout << Sprintf("Output %d: \tRecipient: %s \tAmount: %.2f Olvex\n", i, recipient,
                           coins(output.Value));
      outputs += output.Value;
    }
    // Can be negative: inputs of 100 and outputs of 150 print as -50.
    std::cout << "\n"
              << "Fee:\t" << wideToString(inputs - outputs) << " Teph\n\n";
  }
  return util::errors::Ok();
}

}  // namespace cmd::qelwallet
