#pragma once

#include <memory>

#include "domain/consensus/model/dagtopologymanager.h"
#include "domain/consensus/model/dagtraversalmanager.h"
#include "domain/consensus/model/database.h"
#include "domain/consensus/model/ghostdagmanager.h"
#include "domain/consensus/model/headersselectedstores.h"
#include "domain/consensus/model/headersselectedtipmanager.h"

namespace domain::consensus::processes::headersselectedtipmanager {

// Over the level-0 managers; the topology manager is kept, not consulted.
std::unique_ptr<model::HeadersSelectedTipManager> New(
    std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::DAGTopologyManager> dagTopologyManager,
    std::shared_ptr<model::DAGTraversalManager> dagTraversalManager,
    std::shared_ptr<model::GHOSTDAGManager> ghostdagManager,
    std::shared_ptr<model::HeaderSelectedTipStore> headersSelectedTipStore,
    std::shared_ptr<model::HeadersSelectedChainStore> headersSelectedChainStore);

}  // namespace domain::consensus::processes::headersselectedtipmanager
