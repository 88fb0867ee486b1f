#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/database.h"
#include "domain/consensus/model/ghostdagdatastore.h"
#include "domain/consensus/model/reachabilitydatastore.h"
#include "domain/consensus/model/reachabilitymanager.h"

namespace domain::consensus::processes::reachabilitymanager {

// The free room a reindex keeps on each side of the chain to the reindex
// root, and the blue-score lead a tip on another branch needs before the
// reindex root follows it. Consensus-critical: it shapes every interval.
inline constexpr std::uint64_t defaultReindexSlack = 4096;
// The blue-score distance the reindex root keeps behind the selected tip.
inline constexpr std::uint64_t defaultReindexWindow = 200;

// The reachability manager over the level-0 GHOSTDAG data (the tree parent
// of a block is its selected parent) and the reachability records. Every
// dependency must outlive the manager.
std::unique_ptr<model::ReachabilityManager> New(
    std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
    std::shared_ptr<model::ReachabilityDataStore> reachabilityDataStore);

// As New with other slack and window numbers, so that tests reach the
// reindex paths and reindex-root moves with small DAGs. Nodes use New.
std::unique_ptr<model::ReachabilityManager> NewWithParameters(
    std::shared_ptr<model::DBReader> databaseContext,
    std::shared_ptr<model::GHOSTDAGDataStore> ghostdagDataStore,
    std::shared_ptr<model::ReachabilityDataStore> reachabilityDataStore, std::uint64_t reindexSlack,
    std::uint64_t reindexWindow);

}  // namespace domain::consensus::processes::reachabilitymanager
