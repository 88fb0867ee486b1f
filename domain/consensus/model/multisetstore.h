/*
 * Interface for keeping one multiset per block. Stage and Delete work on the caller's staging
 * area, while Get is given both that area and a database reader.
 */
#pragma once

#include <memory>

#include "domain/consensus/model/database.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/multiset.h"
#include "domain/consensus/model/staging_area.h"

namespace domain::consensus::model {

using externalapi::DomainHash;

// The UTXO multiset of every block. Multisets handed in and out are copies of
// their own.
class MultisetStore {
 public:
  virtual ~MultisetStore() = default;
  virtual void Delete(StagingArea& stagingArea, const DomainHash& blockHash) = 0;
  // The caller owns the result and may change it freely; a change reaches the store only when it
  // is passed to Stage.
  virtual util::errors::Result<std::unique_ptr<Multiset>> Get(DBReader& dbContext,
                                                              StagingArea& stagingArea,
                                                              const DomainHash& blockHash) = 0;
  virtual bool IsStaged(StagingArea& stagingArea) = 0;
  virtual void Stage(StagingArea& stagingArea, const DomainHash& blockHash,
                     const Multiset& multiset) = 0;
};

}  // namespace domain::consensus::model
