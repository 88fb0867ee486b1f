/*
 * Derives each sample from a one-byte seed: the seed becomes hashes and numbers, and neighbouring
 * seeds fill the further hashes a value needs. The functions share no state and build a new value
 * on each call, so a test can stage one sample and compare what it reads back with a second one
 * made from the same seed. Changing a sample changes the bytes that stores and decoders are fed.
 */
#pragma once

// Sample values of every stored kind, distinct per seed, for the store tests
// and the decoder seed corpus.

#include <cstdint>
#include <memory>
#include <vector>

#include "domain/consensus/model/externalapi/acceptancedata.h"
#include "domain/consensus/model/externalapi/ghostdag.h"
#include "domain/consensus/model/model.h"
#include "domain/consensus/model/multiset.h"
#include "domain/consensus/model/reachabilitydata.h"
#include "domain/consensus/model/reachabilitydatastore.h"
#include "domain/consensus/model/utxodiffstore.h"
#include "domain/consensus/utils/multiset/multiset.h"
#include "domain/consensus/utils/reachabilitydata/reachabilitydata.h"
#include "domain/consensus/utils/utxo/utxo.h"

namespace domain::consensus::datastructures::storetestutil {

using model::DomainHash;

// Sets the first byte and leaves the others zero, so H(0) is the all-zero hash.
inline DomainHash H(std::uint8_t b) { return DomainHash(model::externalapi::HashArray{b}); }
// The sum is cut back to a byte and wraps: Next(255, 1) is 0.
inline std::uint8_t Next(std::uint8_t i, int n) { return static_cast<std::uint8_t>(i + n); }

// The lists differ in length and share no hash, so swapping them shows: seed 1 gives {H(1)} and
// {H(2), H(3)}.
inline model::BlockRelations Relations(std::uint8_t i) {
  return {{H(i)}, {H(Next(i, 1)), H(Next(i, 2))}};
}

// Seed 2 gives score 2, work 2001, selected parent H(2), blues H(2) and H(3), red H(4), and
// anticone sizes 1 and 2 for the two blues. The added 1 keeps the work above zero even for seed 0.
inline model::externalapi::BlockGHOSTDAGDataPtr GHOSTDAGData(std::uint8_t i) {
  return model::externalapi::NewBlockGHOSTDAGData(i, util::bigint::BigInt(1000u * i + 1u), H(i),
                                                  {H(i), H(Next(i, 1))}, {H(Next(i, 2))},
                                                  {{H(i), 1}, {H(Next(i, 1)), 2}});
}

// Compares the contents field by field, since samples are handed out through pointers and two
// equal ones are separate objects.
inline bool GHOSTDAGDataEqual(const model::externalapi::BlockGHOSTDAGData& a,
                              const model::externalapi::BlockGHOSTDAGData& b) {
  return a.BlueScore() == b.BlueScore() && a.BlueWork() == b.BlueWork() &&
         a.SelectedParent() == b.SelectedParent() && a.MergeSetBlues() == b.MergeSetBlues() &&
         a.MergeSetReds() == b.MergeSetReds() && a.BluesAnticoneSizes() == b.BluesAnticoneSizes();
}

// The interval is widened before 10 is added, so unlike the neighbouring hashes it does not wrap:
// seed 250 gives 250 to 260.
inline model::ReachabilityDataPtr Reachability(std::uint8_t i) {
  return utils::reachabilitydata::New({H(i)}, H(Next(i, 1)),
                                      std::make_shared<model::ReachabilityInterval>(
                                          model::ReachabilityInterval{i, std::uint64_t{i} + 10}),
                                      {H(Next(i, 2))});
}

// One block with one accepted transaction. Only the one-byte payload sets the transactions of two
// seeds apart; their other fields keep their defaults.
inline model::externalapi::AcceptanceData Acceptance(std::uint8_t i) {
  auto tx = std::make_shared<model::externalapi::DomainTransaction>();
  tx->Payload = {i};
  auto txData = std::make_shared<model::externalapi::TransactionAcceptanceData>();
  txData->Transaction = tx;
  txData->Fee = i;
  txData->IsAccepted = true;
  auto block = std::make_shared<model::externalapi::BlockAcceptanceData>();
  block->BlockHash = H(i);
  block->TransactionAcceptanceData = {txData};
  return {block};
}

inline std::shared_ptr<model::Multiset> MultisetOf(std::uint8_t i) {
  std::shared_ptr<model::Multiset> m = utils::multiset::New();
  const std::uint8_t element[] = {i};
  m->Add(element);
  return m;
}

// Seed 3 gives amount 300, script bytes 03 ac, false and 3. The flag is true for even seeds, so
// two neighbouring entries cover both of its values.
inline model::externalapi::UTXOEntryPtr Entry(std::uint8_t i) {
  return utils::utxo::NewUTXOEntry(100u * i, {{i, 0xac}, 0}, i % 2 == 0, i);
}

inline model::externalapi::DomainOutpoint Outpoint(std::uint8_t i) {
  return {model::externalapi::DomainTransactionID(H(i)), i};
}

// Seed 0 is the empty diff; any other adds one entry and removes another.
inline model::UTXODiffPtr Diff(std::uint8_t i) {
  if (i == 0) return utils::utxo::NewUTXODiff();
  // Seed 1 adds outpoint 1 and removes outpoint 2. The two sides never name the same outpoint, and
  // their entries differ in the flag.
  auto diff = utils::utxo::NewUTXODiffFromCollections(
      utils::utxo::NewUTXOCollection({{Outpoint(i), Entry(i)}}),
      utils::utxo::NewUTXOCollection({{Outpoint(Next(i, 1)), Entry(Next(i, 1))}}));
  return std::move(diff).value();
}

}  // namespace domain::consensus::datastructures::storetestutil
