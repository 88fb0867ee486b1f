/*
 * Implements the reachability record of one block behind the model's read-only and mutable
 * interfaces with a single class. New hands out a filled record through the read-only interface,
 * and EmptyReachabilityData a blank one through the mutable interface. To alter a read-only
 * record, callers take CloneMutable and change the copy, which leaves the first record as it was.
 */
#include "domain/consensus/utils/reachabilitydata/reachabilitydata.h"

namespace domain::consensus::utils::reachabilitydata {

namespace {

class reachabilityData final : public MutableReachabilityData {
 public:
  // Parameters are taken by value, so callers can move large vectors in, while CloneMutable passes
  // its members and gets copies.
  reachabilityData(std::vector<DomainHash> children, std::optional<DomainHash> parent,
                   std::shared_ptr<const ReachabilityInterval> interval,
                   FutureCoveringTreeNodeSet futureCoveringSet)
      : children_(std::move(children)),
        parent_(parent),
        interval_(std::move(interval)),
        futureCoveringSet_(std::move(futureCoveringSet)) {}

  // Appends without looking for duplicates; the order of calls is kept and counts in Equal.
  void AddChild(const DomainHash& child) override { children_.push_back(child); }
  const std::vector<DomainHash>& Children() const override { return children_; }

  std::shared_ptr<MutableReachabilityData> CloneMutable() const override {
    // The interval is immutable, so the copy shares it.
    return std::make_shared<reachabilityData>(children_, parent_, interval_, futureCoveringSet_);
  }

  // A null pointer or another implementation of the interface makes the cast yield null, so both
  // compare as unequal.
  bool Equal(const ReachabilityData* other) const override {
    const auto* o = dynamic_cast<const reachabilityData*>(other);
    if (o == nullptr) return false;
    if (children_ != o->children_ || parent_ != o->parent_) return false;
    // One missing interval against a present one is a difference. After this line both are null or
    // both are set, so the next line can dereference the other's interval.
    if ((interval_ == nullptr) != (o->interval_ == nullptr)) return false;
    if (interval_ && !interval_->Equal(*o->interval_)) return false;
    return futureCoveringSet_ == o->futureCoveringSet_;
  }

  // These getters return references into the record: they last only as long as it does and show
  // the effect of later setters.
  const FutureCoveringTreeNodeSet& FutureCoveringSet() const override { return futureCoveringSet_; }
  const std::shared_ptr<const ReachabilityInterval>& Interval() const override { return interval_; }
  const std::optional<DomainHash>& Parent() const override { return parent_; }

  void SetFutureCoveringSet(FutureCoveringTreeNodeSet futureCoveringSet) override {
    futureCoveringSet_ = std::move(futureCoveringSet);
  }
  // Swaps the pointer and never writes to the old interval, so clones that share it keep their
  // values.
  void SetInterval(std::shared_ptr<const ReachabilityInterval> interval) override {
    interval_ = std::move(interval);
  }
  void SetParent(std::optional<DomainHash> parent) override { parent_ = parent; }

 private:
  std::vector<DomainHash> children_;
  std::optional<DomainHash> parent_;
  std::shared_ptr<const ReachabilityInterval> interval_;
  FutureCoveringTreeNodeSet futureCoveringSet_;
};

}  // namespace

std::shared_ptr<ReachabilityData> New(std::vector<DomainHash> children,
                                      std::optional<DomainHash> parent,
                                      std::shared_ptr<const ReachabilityInterval> interval,
                                      FutureCoveringTreeNodeSet futureCoveringSet) {
  return std::make_shared<reachabilityData>(std::move(children), parent, std::move(interval),
                                            std::move(futureCoveringSet));
}

std::shared_ptr<MutableReachabilityData> EmptyReachabilityData() {
  // The interval is null here, so readers must check it before use until SetInterval is called.
  return std::make_shared<reachabilityData>(std::vector<DomainHash>{}, std::nullopt, nullptr,
                                            FutureCoveringTreeNodeSet{});
}

}  // namespace domain::consensus::utils::reachabilitydata
