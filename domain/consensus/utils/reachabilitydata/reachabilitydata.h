#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "domain/consensus/model/reachabilitydata.h"

namespace domain::consensus::utils::reachabilitydata {

using model::DomainHash;
using model::FutureCoveringTreeNodeSet;
using model::MutableReachabilityData;
using model::ReachabilityData;
using model::ReachabilityInterval;

// A record holding exactly the given values.
std::shared_ptr<ReachabilityData> New(std::vector<DomainHash> children,
                                      std::optional<DomainHash> parent,
                                      std::shared_ptr<const ReachabilityInterval> interval,
                                      FutureCoveringTreeNodeSet futureCoveringSet);

// No children, no parent, no interval, an empty future covering set.
std::shared_ptr<MutableReachabilityData> EmptyReachabilityData();

}  // namespace domain::consensus::utils::reachabilitydata
