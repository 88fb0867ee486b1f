#pragma once

// The heaps of blocks in GHOSTDAG order behind NewUpHeap and NewDownHeap.

#include <memory>

#include "domain/consensus/model/dagtraversalmanager.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/ghostdagdatastore.h"
#include "domain/consensus/model/ghostdagmanager.h"

namespace domain::consensus::processes::dagtraversalmanager {

enum class heapDirection {
  kUp,    // the least block on top
  kDown,  // the greatest block on top
};

// The manager, the store and the staging area must outlive the heap.
std::unique_ptr<model::BlockHeap> newBlockHeap(heapDirection direction,
                                               const model::GHOSTDAGManager& ghostdagManager,
                                               model::GHOSTDAGDataStore& ghostdagStore,
                                               model::DBReader& dbContext,
                                               model::StagingArea& stagingArea);

}  // namespace domain::consensus::processes::dagtraversalmanager
