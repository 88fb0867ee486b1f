#pragma once

#include <cstdint>

#include "domain/consensus/model/database.h"
#include "domain/consensus/model/externalapi/events.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/staging_area.h"

namespace domain::consensus::model {

using externalapi::DomainHash;
using externalapi::SelectedChainPath;

// The headers selected tip: of all blocks with a stored header, the one the
// selected-parent choice prefers.
class HeaderSelectedTipStore {
 public:
  virtual ~HeaderSelectedTipStore() = default;
  virtual util::errors::Result<bool> Has(DBReader& dbContext, StagingArea& stagingArea) = 0;
  virtual util::errors::Result<DomainHash> HeadersSelectedTip(DBReader& dbContext,
                                                              StagingArea& stagingArea) = 0;
  virtual bool IsStaged(StagingArea& stagingArea) = 0;
  // Replaces a tip staged before in the same area.
  virtual void Stage(StagingArea& stagingArea, const DomainHash& selectedTip) = 0;
};

// The selected chain of the headers selected tip, numbered from genesis (0)
// upwards, readable by index and by hash.
class HeadersSelectedChainStore {
 public:
  virtual ~HeadersSelectedChainStore() = default;
  virtual util::errors::Result<DomainHash> GetHashByIndex(DBReader& dbContext,
                                                          StagingArea& stagingArea,
                                                          std::uint64_t index) = 0;
  virtual util::errors::Result<std::uint64_t> GetIndexByHash(DBReader& dbContext,
                                                             StagingArea& stagingArea,
                                                             const DomainHash& blockHash) = 0;
  virtual bool IsStaged(StagingArea& stagingArea) = 0;
  // Stages one chain change: `Removed` from the old tip downwards, `Added`
  // from the lowest block up to the new tip. At most one change per area
  // ("can't stage when there's already staged data"); a change that fails
  // leaves the area as it was.
  virtual util::errors::Result<void> Stage(DBReader& dbContext, StagingArea& stagingArea,
                                           const SelectedChainPath& chainChanges) = 0;
};

}  // namespace domain::consensus::model
