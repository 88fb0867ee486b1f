#pragma once

#include <memory>

#include "domain/consensus/model/blockstore.h"
#include "domain/consensus/model/dagtraversalmanager.h"

namespace domain::consensus::processes::dagtraversalmanager {

// The iterator behind SelectedChildIterator. REQUIRES: `lowHash` lies on
// `highHash`'s selected chain (the caller checked). The manager and the
// staging area must outlive it.
std::unique_ptr<model::BlockIterator> newSelectedChildIterator(
    model::DAGTraversalManager& dagTraversalManager, model::StagingArea& stagingArea,
    const model::DomainHash& highHash, const model::DomainHash& lowHash, bool includeLowHash);

}  // namespace domain::consensus::processes::dagtraversalmanager
