#pragma once

// The block windows behind BlockWindow and DAABlockWindow.

#include <vector>

#include "domain/consensus/model/blockstore.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/ghostdagdatastore.h"
#include "domain/consensus/model/ghostdagmanager.h"
#include "domain/consensus/model/windowstores.h"

namespace domain::consensus::processes::dagtraversalmanager {

// What a window computation reads; every member must outlive the call.
struct windowSources {
  const model::GHOSTDAGManager& ghostdagManager;
  model::GHOSTDAGDataStore& ghostdagStore;
  model::BlocksWithTrustedDataDAAWindowStore& daaWindowStore;
  model::WindowHeapSliceStore& windowHeapSliceStore;
  // The time and bits of every block that enters a window come from here.
  model::BlockHeaderStore& headerStore;
  model::DBReader& dbContext;
  const model::DomainHash& genesisHash;
};

// The window of `highHash` of `windowSize` blocks, in heap order (least
// first); stages the heap slice under (highHash, windowSize) unless
// `highHash` is the virtual. A slice found staged or cached is returned
// itself, not copied. REQUIRES: windowSize >= 0.
util::errors::Result<model::BlockWindowHeapSlice> blockWindow(const windowSources& sources,
                                                              model::StagingArea& stagingArea,
                                                              const model::DomainHash& highHash,
                                                              int windowSize);

// The hashes of a slice, in its order.
std::vector<model::DomainHash> HashesOf(const std::vector<model::BlockWindowEntry>& slice);

}  // namespace domain::consensus::processes::dagtraversalmanager
