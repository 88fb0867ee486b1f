/*
 * Holds a block summary whose two queries derive from existence and status together which parts of
 * the block are present.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "domain/consensus/model/externalapi/blockstatus.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "util/bigint/bigint.h"

namespace domain::consensus::model::externalapi {

// A summary of what the consensus knows of one block.
struct BlockInfo {
  bool Exists = false;
  // Together with Exists being false, this default makes a fresh summary report neither header nor
  // body.
  externalapi::BlockStatus BlockStatus = externalapi::BlockStatus::StatusInvalid;
  std::uint64_t BlueScore = 0;
  std::optional<util::bigint::BigInt> BlueWork;
  std::optional<DomainHash> SelectedParent;
  std::vector<DomainHash> MergeSetBlues;
  std::vector<DomainHash> MergeSetReds;

  bool HasHeader() const {
    return Exists && BlockStatus != externalapi::BlockStatus::StatusInvalid;
  }
  // StatusHeaderOnly is the one status where the two queries differ: HasHeader gives true and this
  // gives false.
  bool HasBody() const {
    return Exists && BlockStatus != externalapi::BlockStatus::StatusInvalid &&
           BlockStatus != externalapi::BlockStatus::StatusHeaderOnly;
  }
  BlockInfo Clone() const { return *this; }
};

}  // namespace domain::consensus::model::externalapi
