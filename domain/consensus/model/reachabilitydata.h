#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "domain/consensus/model/model.h"

namespace domain::consensus::model {

class MutableReachabilityData;

// One block's node in the reachability tree. A stored or cached record is
// shared and never changed in place: a change is a new record, taken with
// CloneMutable. Its interval is immutable as well, so a clone may share it.
class ReachabilityData {
 public:
  virtual ~ReachabilityData() = default;
  // Children in the tree, in the order they were added.
  virtual const std::vector<DomainHash>& Children() const = 0;
  virtual std::shared_ptr<MutableReachabilityData> CloneMutable() const = 0;
  virtual bool Equal(const ReachabilityData* other) const = 0;
  virtual const FutureCoveringTreeNodeSet& FutureCoveringSet() const = 0;
  // The interval, or nullptr in a fresh record.
  virtual const std::shared_ptr<const ReachabilityInterval>& Interval() const = 0;
  // Absent for the tree's root and in a fresh record.
  virtual const std::optional<DomainHash>& Parent() const = 0;
};

class MutableReachabilityData : public ReachabilityData {
 public:
  virtual void AddChild(const DomainHash& child) = 0;
  virtual void SetFutureCoveringSet(FutureCoveringTreeNodeSet futureCoveringSet) = 0;
  virtual void SetInterval(std::shared_ptr<const ReachabilityInterval> interval) = 0;
  virtual void SetParent(std::optional<DomainHash> parent) = 0;
};

}  // namespace domain::consensus::model
