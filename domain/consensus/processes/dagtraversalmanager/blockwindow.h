#pragma once

// The block windows behind BlockWindow and DAABlockWindow.

#include <vector>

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
  model::DBReader& dbContext;
  const model::DomainHash& genesisHash;
};

// The window of `highHash` of `windowSize` blocks, in heap order (least
// first); stages the heap slice under (highHash, windowSize) unless
// `highHash` is the virtual. REQUIRES: windowSize >= 0.
util::errors::Result<std::vector<model::DomainHash>> blockWindow(const windowSources& sources,
                                                                 model::StagingArea& stagingArea,
                                                                 const model::DomainHash& highHash,
                                                                 int windowSize);

}  // namespace domain::consensus::processes::dagtraversalmanager
