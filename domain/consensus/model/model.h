#pragma once

// Small records and constants of the consensus's internal model.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/utxo.h"
#include "util/errors/errors.h"

namespace domain::consensus::model {

using externalapi::DomainHash;

struct BlockRelations {
  std::vector<DomainHash> Parents;
  std::vector<DomainHash> Children;

  BlockRelations Clone() const { return *this; }
  // Order matters in both lists.
  bool Equal(const BlockRelations& other) const {
    return Parents == other.Parents && Children == other.Children;
  }
};

struct ReachabilityInterval {
  std::uint64_t Start = 0;
  std::uint64_t End = 0;

  ReachabilityInterval Clone() const { return *this; }
  bool Equal(const ReachabilityInterval& other) const {
    return Start == other.Start && End == other.End;
  }
  // "[start,end]".
  std::string String() const;
};

// The future covering set of a reachability tree node, in order.
using FutureCoveringTreeNodeSet = std::vector<DomainHash>;

struct UTXODiffReversalData {
  DomainHash SelectedParentHash;
  std::shared_ptr<const externalapi::UTXODiff> SelectedParentUTXODiff;
};

// The hash that stands for the virtual block: 32 bytes of 0xff.
const DomainHash& VirtualBlockHash();
// The hash that stands for the virtual genesis block: 32 bytes of 0xfe.
const DomainHash& VirtualGenesisBlockHash();

// Sentinels, recognised with Error::Is.
const util::errors::Error& ErrBlockNotInSelectedParentChain();
const util::errors::Error& ErrReachedMaxTraversalAllowed();

}  // namespace domain::consensus::model
