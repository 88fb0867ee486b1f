// Creation of the wallet's transactions: UTXO selection largest first with
// a flat fee per input, and, for a transaction too heavy for the node's
// mempool, split transactions that gather its inputs at the change address
// followed by a merge transaction that spends their outputs and pays the
// destination (split in turn while it is still too heavy).

#include <algorithm>

#include "cmd/qelwallet/daemon/server/server.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/utxo/utxo.h"

namespace cmd::qelwallet::daemon::server {

namespace ser = libqelwallet::serialization;
using util::errors::Error;
using util::errors::Result;

namespace {

// The DAA score of an output no block has accepted yet.
constexpr std::uint64_t kUnacceptedDAAScore = UINT64_MAX;
// Only amounts put into error messages are turned into coins. Selection, fees and change stay in
// integer Teph, so no rounding gets into a payment.
constexpr double kTephPerCoin = 100'000'000.0;

// Adds in place and returns false, or returns true and leaves sum as it was. The test comes before
// the addition because an unsigned sum would wrap round silently; a caller that ignored the result
// would go on with the old sum.
bool addOverflows(std::uint64_t& sum, std::uint64_t amount) {
  if (sum > UINT64_MAX - amount) {
    return true;
  }
  sum += amount;
  return false;
}

double coins(std::uint64_t teph) { return static_cast<double>(teph) / kTephPerCoin; }

// The units differ: required is already in coins, available is in Teph and converted here.
// Required is a double because an amount plus its fees may not fit into 64 bits and must still be
// printed.
Error insufficientFunds(double required, std::uint64_t available) {
  return Error::Newf("Insufficient funds for send: %f required, while only %f available", required,
                     coins(available));
}

Error tooLarge() { return Error::New("the wallet's balance exceeds the largest amount"); }

// Says false for an empty list, while the callers take an empty list as no restriction. They
// therefore test for empty first.
bool contains(const std::vector<walletAddress>& addresses, const walletAddress& address) {
  return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

}  // namespace

// Walks utxosSortedByAmount_, which updateUTXOSet sorts in descending order, and stops as soon as
// the total covers the amount and the fees of the inputs taken. With outputs of 5, 3 and 1 coins
// and 6 to send, 5 falls short, 5 + 3 = 8 covers 6.0002, and 1.9998 is the change. An empty
// selection may come back without an error, so the caller has to check for it.
Result<server::selectedUTXOs> server::selectUTXOs(std::uint64_t spendAmount, bool isSendAll,
                                                  std::uint64_t feePerInput,
                                                  const std::vector<walletAddress>& fromAddresses) {
  QEL_ASSIGN_OR_RETURN(const std::uint64_t daaScore, virtualDAAScore());
  // Read once, so that all outpoints of this selection are measured against the same instant.
  const auto now = clock_();
  selectedUTXOs selected;
  std::uint64_t total = 0;
  // spendAmount plus the fees of the inputs so far; absent once it no longer
  // fits, when no total can reach it.
  auto required = [&]() -> std::optional<std::uint64_t> {
    const std::uint64_t count = selected.utxos.size();
    // The count of zero is excluded first because it is the divisor; the division tells whether
    // the product below would wrap.
    if (count != 0 && feePerInput > UINT64_MAX / count) {
      return std::nullopt;
    }
    std::uint64_t sum = spendAmount;
    if (addOverflows(sum, feePerInput * count)) {
      return std::nullopt;
    }
    return sum;
  };
  for (const auto& utxo : utxosSortedByAmount_) {
    if (!fromAddresses.empty() && !contains(fromAddresses, utxo.address)) {
      continue;
    }
    if (!isUTXOSpendable(*utxo.UTXOEntry, daaScore, params_.BlockCoinbaseMaturity)) {
      continue;
    }
    if (const auto used = usedOutpoints_.find(utxo.Outpoint); used != usedOutpoints_.end()) {
      // An age of exactly the delay still holds the output back.
      if (now - used->second <= kOutpointReuseDelay) {
        continue;
      }
      // The record has run out and is dropped here, so even a selection that fails later may
      // shorten usedOutpoints_.
      usedOutpoints_.erase(used);
    }
    selected.utxos.push_back(
        {utxo.Outpoint, utxo.UTXOEntry, walletAddressPath(utxo.address, sortedPublicKeys_.size())});
    if (addOverflows(total, utxo.UTXOEntry->Amount())) {
      return tooLarge();
    }
    // Each input adds its own fee to what is needed, so the comparison is made anew after each
    // one. A send-all skips it and takes whatever passes the filters.
    if (!isSendAll) {
      if (const auto need = required(); need && total >= *need) {
        break;
      }
    }
  }

  const std::uint64_t count = selected.utxos.size();
  // A send-all ignores spendAmount. With nothing selected the check below is skipped, since count
  // is 0, and the amount comes out as 0.
  if (isSendAll) {
    // A total that does not exceed the fees would leave the destination
    // less than nothing.
    if (count != 0 && (feePerInput > UINT64_MAX / count || total <= feePerInput * count)) {
      return insufficientFunds(
          static_cast<double>(feePerInput) * static_cast<double>(count) / kTephPerCoin, total);
    }
    selected.amountToSend = total - feePerInput * count;
    selected.change = 0;
    return selected;
  }
  // The loop may have run out of outputs before the amount was covered, so the sum is checked
  // again. An amount of 0 with no output selected passes, as 0 covers 0.
  const auto need = required();
  if (!need || total < *need) {
    const double fees = static_cast<double>(feePerInput) * static_cast<double>(count);
    return insufficientFunds((static_cast<double>(spendAmount) + fees) / kTephPerCoin, total);
  }
  selected.amountToSend = spendAmount;
  selected.change = total - *need;
  return selected;
}

// Creates and, where needed, splits the transactions, but records no change index: that comes back
// in newChangeIndex for the caller to store through recordChangeIndex once the transactions are
// really used. refreshUTXOs is called without taking lock_, so the caller must already hold it for
// writing, as refreshExistingUTXOsWithLock does.
Result<server::createdTransactions> server::createUnsignedTransactions(
    const std::string& address, std::uint64_t amount, bool isSendAll,
    const std::vector<std::string>& from, bool useExistingChangeAddress) {
  QEL_ASSIGN_OR_RETURN(auto toAddress, util::DecodeAddress(address, params_.Prefix));
  QEL_RETURN_IF_ERROR(refreshUTXOs());

  std::vector<walletAddress> fromAddresses;
  fromAddresses.reserve(from.size());
  for (const auto& text : from) {
    // Only addresses in addressSet_ are accepted. One that belongs to the wallet but has not been
    // found with a balance is refused like a foreign one.
    const auto found = addressSet_.find(text);
    if (found == addressSet_.end()) {
      return Error::Newf("Specified from address %s does not exists", text);
    }
    fromAddresses.push_back(found->second);
  }

  QEL_ASSIGN_OR_RETURN(auto selected, selectUTXOs(amount, isSendAll, kFeePerInput, fromAddresses));
  if (selected.utxos.empty()) {
    return Error::New("couldn't find funds to spend");
  }

  QEL_ASSIGN_OR_RETURN(auto change, changeAddress(useExistingChangeAddress, fromAddresses));
  std::vector<libqelwallet::Payment> payments = {{toAddress, selected.amountToSend}};
  // A change of zero gets no output, so the transaction has one or two outputs, the payment first.
  // mergeTransaction relies on both.
  if (selected.change > 0) {
    payments.push_back({change.first, selected.change});
  }
  // A local copy is handed over, so nothing the call does with the list can reach
  // sortedPublicKeys_ and its order.
  std::vector<std::string> publicKeys = sortedPublicKeys_;
  QEL_ASSIGN_OR_RETURN(auto bytes, libqelwallet::CreateUnsignedTransaction(
                                       publicKeys, minimumSignatures_, payments, selected.utxos));
  QEL_ASSIGN_OR_RETURN(auto transaction, ser::DeserializePartiallySignedTransaction(bytes));

  splitContext context;
  context.toAddress = toAddress;
  context.changeAddress = change.first;
  context.changeWalletAddress = change.second;
  // A pointer to the local vector: the context must not outlive this call.
  context.fromAddresses = &fromAddresses;
  context.isSendAll = isSendAll;
  // All selected outpoints count as spent from the start, because the splits between them use
  // every one and a merge looking for more funds must not pick one again.
  for (const auto& utxo : selected.utxos) {
    context.spent.insert(utxo.Outpoint);
  }
  QEL_ASSIGN_OR_RETURN(auto transactions, maybeSplitAndMergeTransaction(transaction, context));

  createdTransactions created;
  created.transactions.reserve(transactions.size());
  for (const auto& tx : transactions) {
    QEL_ASSIGN_OR_RETURN(auto serialized, ser::SerializePartiallySignedTransaction(tx));
    created.transactions.push_back(std::move(serialized));
  }
  if (!useExistingChangeAddress) {
    created.newChangeIndex = change.second.index;
  }
  return created;
}

// The recorded index only moves up. Without an index, or with one that discovery has already
// reached or passed, nothing is written.
Result<void> server::recordChangeIndex(std::optional<std::uint32_t> index) {
  if (!index || *index <= keysFile_.LastUsedInternalIndex()) {
    return util::errors::Ok();
  }
  return keysFile_.SetLastUsedInternalIndex(*index);
}

// Returns the transactions in the order they must be submitted: the splits, then what spends their
// outputs. A transaction light enough comes back alone.
Result<std::vector<server::psTransaction>> server::maybeSplitAndMergeTransaction(
    const psTransaction& transaction, splitContext& context) {
  QEL_ASSIGN_OR_RETURN(const std::uint64_t mass, estimateMassAfterSignatures(transaction));
  // A mass equal to the limit is already too heavy.
  if (mass < kMassLimit) {
    return std::vector<psTransaction>{transaction};
  }
  QEL_ASSIGN_OR_RETURN(const auto counts,
                       splitAndInputPerSplitCounts(transaction, mass, context.changeAddress));
  const auto [splitCount, inputsPerSplit] = counts;

  std::vector<psTransaction> result;
  result.reserve(splitCount + 1);
  // The ranges are half open and the last may run past the end, where createSplitTransaction
  // stops. With 250 inputs at 100 per split they are 0 to 100, 100 to 200 and 200 to 300, and the
  // last one takes 50.
  for (std::size_t i = 0; i < splitCount; ++i) {
    QEL_ASSIGN_OR_RETURN(
        auto split, createSplitTransaction(transaction, context.changeAddress, i * inputsPerSplit,
                                           (i + 1) * inputsPerSplit));
    result.push_back(std::move(split));
  }
  // Also after a single split transaction: only the merge pays the
  // destination.
  QEL_ASSIGN_OR_RETURN(auto merge, mergeTransaction(result, transaction, context));
  // The merge can be too heavy as well; then rest holds further splits and their own merge. They
  // go behind the transactions already in the result, whose outputs they spend.
  QEL_ASSIGN_OR_RETURN(auto rest, maybeSplitAndMergeTransaction(merge, context));
  for (auto& tx : rest) {
    result.push_back(std::move(tx));
  }
  return result;
}

Result<std::uint64_t> server::estimateMassAfterSignatures(const psTransaction& transaction) const {
  // Placeholder signatures weigh what real ones will; the copy keeps them
  // away from the caller's transaction.
  psTransaction copy = transaction.Clone();
  for (std::size_t i = 0; i < copy.PartiallySignedInputs.size(); ++i) {
    auto& input = copy.PartiallySignedInputs[i];
    // For a 2-of-3 wallet two of the three pairs get a placeholder, while the SigOpCount below
    // counts all three.
    const std::size_t toSign =
        std::min<std::size_t>(minimumSignatures_, input.PubKeySignaturePairs.size());
    for (std::size_t p = 0; p < toSign; ++p) {
      input.PubKeySignaturePairs[p].Signature.assign(65, 0);
    }
    if (i < copy.Tx.Inputs.size()) {
      // The field has one byte, so the count is capped at 255 instead of wrapping to a small
      // number.
      copy.Tx.Inputs[i].SigOpCount = static_cast<std::uint8_t>(
          std::min<std::size_t>(input.PubKeySignaturePairs.size(), UINT8_MAX));
    }
  }
  QEL_ASSIGN_OR_RETURN(const auto extracted,
                       libqelwallet::ExtractTransactionDeserialized(copy, ecdsa_));
  return txMassCalculator_.CalculateTransactionMass(extracted);
}

// Takes the average mass of an input and divides the room left in an otherwise empty split by it.
// At a limit of 100000, a mass of 250400 with 400 outside its 200 inputs gives 1250 per input; an
// empty split of 300 leaves 99700, so 79 inputs fit and 3 splits are needed.
Result<std::pair<std::size_t, std::size_t>> server::splitAndInputPerSplitCounts(
    const psTransaction& transaction, std::uint64_t transactionMass,
    const std::shared_ptr<const util::Address>& changeAddress) const {
  const std::uint64_t inputCount = transaction.Tx.Inputs.size();
  if (inputCount == 0) {
    return Error::Newf("a transaction of mass %d without inputs cannot be split", transactionMass);
  }
  externalapi::DomainTransaction withoutInputs = transaction.Tx.Clone();
  withoutInputs.Inputs.clear();
  const std::uint64_t massWithoutInputs = txMassCalculator_.CalculateTransactionMass(withoutInputs);
  const std::uint64_t inputsMass =
      transactionMass > massWithoutInputs ? transactionMass - massWithoutInputs : 0;
  // Rounded up, so that the average does not come out too low and let one input too many into a
  // split.
  const std::uint64_t massPerInput =
      inputsMass / inputCount + (inputsMass % inputCount != 0 ? 1 : 0);

  // The empty range yields a split with its one output of value 0, whose mass is what each split
  // weighs before its inputs.
  QEL_ASSIGN_OR_RETURN(const auto emptySplit,
                       createSplitTransaction(transaction, changeAddress, 0, 0));
  const std::uint64_t emptySplitMass = txMassCalculator_.CalculateTransactionMass(emptySplit.Tx);
  const std::uint64_t room = kMassLimit > emptySplitMass ? kMassLimit - emptySplitMass : 0;
  // An input mass of 0 would be a division by zero; all inputs then go into one split.
  const std::uint64_t inputsPerSplit = massPerInput == 0 ? inputCount : room / massPerInput;
  if (inputsPerSplit == 0) {
    return Error::Newf("an input of mass %d does not fit into a split transaction of mass limit %d",
                       massPerInput, kMassLimit);
  }
  // One input per split gives a merge transaction as heavy as the
  // transaction split, and splitting that again would never end.
  if (inputsPerSplit == 1 && inputCount > 1) {
    return Error::Newf(
        "a split transaction of mass limit %d holds one input of mass %d only, too few to gather "
        "%d inputs",
        kMassLimit, massPerInput, inputCount);
  }
  const std::uint64_t splitCount =
      inputCount / inputsPerSplit + (inputCount % inputsPerSplit != 0 ? 1 : 0);
  return std::make_pair(static_cast<std::size_t>(splitCount),
                        static_cast<std::size_t>(inputsPerSplit));
}

// Turns the inputs from startIndex up to but not including endIndex into a transaction with one
// output to the change address. A hundred inputs of 1000000 Teph at a fee of 10000 each leave an
// output of 99000000.
Result<server::psTransaction> server::createSplitTransaction(
    const psTransaction& transaction, const std::shared_ptr<const util::Address>& changeAddress,
    std::size_t startIndex, std::size_t endIndex) const {
  std::vector<libqelwallet::UTXO> utxos;
  std::uint64_t gross = 0;
  for (std::size_t i = startIndex; i < endIndex && i < transaction.PartiallySignedInputs.size() &&
                                   i < transaction.Tx.Inputs.size();
       ++i) {
    const auto& input = transaction.PartiallySignedInputs[i];
    // The entry is rebuilt from the value and script kept in the partially signed input, so the
    // UTXO set is not consulted again.
    utxos.push_back(
        {transaction.Tx.Inputs[i].PreviousOutpoint,
         domain::consensus::utils::utxo::NewUTXOEntry(
             input.PrevOutput.Value, input.PrevOutput.ScriptPublicKey, false, kUnacceptedDAAScore),
         input.DerivationPath});
    if (addOverflows(gross, input.PrevOutput.Value)) {
      return tooLarge();
    }
  }
  const std::uint64_t fees = kFeePerInput * utxos.size();
  // A run of outputs smaller than their fee, which only a send-all takes.
  if (gross < fees) {
    return Error::Newf(
        "the %d inputs of a split transaction hold %d Teph, less than their fees of %d Teph",
        utxos.size(), gross, fees);
  }
  std::vector<std::string> publicKeys = sortedPublicKeys_;
  QEL_ASSIGN_OR_RETURN(
      auto bytes, libqelwallet::CreateUnsignedTransaction(publicKeys, minimumSignatures_,
                                                          {{changeAddress, gross - fees}}, utxos));
  return ser::DeserializePartiallySignedTransaction(bytes);
}

// Rebuilds the payment on top of the split outputs. Only output 0 of the given transaction is
// read, as the amount; its change is worked out anew because the splits and the merge have taken
// fees in the meantime.
Result<server::psTransaction> server::mergeTransaction(const std::vector<psTransaction>& splits,
                                                       const psTransaction& transaction,
                                                       splitContext& context) {
  const std::size_t outputs = transaction.Tx.Outputs.size();
  if (outputs != 1 && outputs != 2) {
    return Error::Newf("original transaction has %d outputs, while 1 or 2 are expected", outputs);
  }
  std::uint64_t sentAmount = transaction.Tx.Outputs[0].Value;
  // The splits pay to the change address, so its path is the one that signs for their outputs.
  const std::string changePath =
      walletAddressPath(context.changeWalletAddress, sortedPublicKeys_.size());

  std::vector<libqelwallet::UTXO> utxos;
  std::uint64_t gross = 0;
  for (const auto& split : splits) {
    const auto& output = split.Tx.Outputs.at(0);
    // The id comes from the unsigned split, so the merge is valid only if signing leaves that id
    // unchanged. Index 0 is the split's only output.
    utxos.push_back({{domain::consensus::utils::consensushashing::TransactionID(split.Tx), 0},
                     domain::consensus::utils::utxo::NewUTXOEntry(
                         output.Value, output.ScriptPublicKey, false, kUnacceptedDAAScore),
                     changePath});
    if (addOverflows(gross, output.Value)) {
      return tooLarge();
    }
  }
  // The split outputs pay the amount sent and the merge's fee per input,
  // or further UTXOs make up the difference, each credited net of its own
  // fee.
  const std::uint64_t fees = kFeePerInput * utxos.size();
  std::uint64_t need = sentAmount;
  if (addOverflows(need, fees)) {
    return tooLarge();
  }
  std::uint64_t total = 0;  // what the outputs share
  if (gross >= need) {
    total = gross - fees;
  } else if (context.isSendAll) {
    // Everything selectable went into the splits: the destination gets all
    // that is left after their fees and the merge's.
    if (gross <= fees) {
      return Error::New("Insufficient funds for merge transaction");
    }
    total = gross - fees;
    sentAmount = total;
  } else {
    // If two splits hold 148500000 and that is also the amount, the two fees of 10000 make the
    // shortfall 20000. One more output of 1000000 is credited with 990000, and the 970000 above
    // the shortfall become change.
    const std::uint64_t shortfall = need - gross;
    QEL_ASSIGN_OR_RETURN(auto more, moreUTXOsForMergeTransaction(utxos, shortfall, context));
    for (auto& utxo : more.first) {
      // The context is shared with the next round of splitting, so its merge will not take these
      // outputs a second time.
      context.spent.insert(utxo.Outpoint);
      utxos.push_back(std::move(utxo));
    }
    total = sentAmount + (more.second - shortfall);
  }

  std::vector<libqelwallet::Payment> payments = {{context.toAddress, sentAmount}};
  // The payment stays output 0, where a further merge reads the amount from.
  if (total > sentAmount) {
    payments.push_back({context.changeAddress, total - sentAmount});
  }
  std::vector<std::string> publicKeys = sortedPublicKeys_;
  QEL_ASSIGN_OR_RETURN(auto bytes, libqelwallet::CreateUnsignedTransaction(
                                       publicKeys, minimumSignatures_, payments, utxos));
  return ser::DeserializePartiallySignedTransaction(bytes);
}

// Takes outputs largest first until their amounts, each less its own fee, reach requiredAmount.
// The sum returned is net of those fees and may exceed what was asked for.
Result<std::pair<std::vector<libqelwallet::UTXO>, std::uint64_t>>
server::moreUTXOsForMergeTransaction(const std::vector<libqelwallet::UTXO>& alreadySelectedUTXOs,
                                     std::uint64_t requiredAmount, const splitContext& context) {
  QEL_ASSIGN_OR_RETURN(const std::uint64_t daaScore, virtualDAAScore());
  const auto now = clock_();
  outpointSet already;
  for (const auto& utxo : alreadySelectedUTXOs) {
    already.insert(utxo.Outpoint);
  }
  std::vector<libqelwallet::UTXO> taken;
  std::uint64_t credited = 0;
  for (const auto& utxo : utxosSortedByAmount_) {
    if (credited >= requiredAmount) {
      break;
    }
    // Whatever the splits spend, what went out within the reuse delay and
    // what lies outside the source addresses would have the node refuse the
    // merge after the splits were submitted, or spend from elsewhere.
    if (already.contains(utxo.Outpoint) || context.spent.contains(utxo.Outpoint)) {
      continue;
    }
    if (!context.fromAddresses->empty() && !contains(*context.fromAddresses, utxo.address)) {
      continue;
    }
    if (!isUTXOSpendable(*utxo.UTXOEntry, daaScore, params_.BlockCoinbaseMaturity)) {
      continue;
    }
    // An expired record is passed over but left in place, unlike in selectUTXOs.
    if (const auto used = usedOutpoints_.find(utxo.Outpoint);
        used != usedOutpoints_.end() && now - used->second <= kOutpointReuseDelay) {
      continue;
    }
    // An output that cannot pay its own fee only lowers the merge's total.
    if (utxo.UTXOEntry->Amount() <= kFeePerInput) {
      continue;
    }
    taken.push_back(
        {utxo.Outpoint, utxo.UTXOEntry, walletAddressPath(utxo.address, sortedPublicKeys_.size())});
    if (addOverflows(credited, utxo.UTXOEntry->Amount() - kFeePerInput)) {
      return tooLarge();
    }
  }
  // The loop also ends when the list does, so the sum has to be checked once more.
  if (credited < requiredAmount) {
    return Error::New("Insufficient funds for merge transaction");
  }
  return std::make_pair(std::move(taken), credited);
}

}  // namespace cmd::qelwallet::daemon::server
