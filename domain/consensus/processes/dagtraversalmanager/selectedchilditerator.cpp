#include "domain/consensus/processes/dagtraversalmanager/selectedchilditerator.h"

#include <optional>

namespace domain::consensus::processes::dagtraversalmanager {

namespace {

using model::DomainHash;
using util::errors::Error;
using util::errors::Result;

constexpr const char* kClosedText = "Tried using a closed SelectedChildIterator";

class selectedChildIterator final : public model::BlockIterator {
 public:
  selectedChildIterator(model::DAGTraversalManager& dagTraversalManager,
                        model::StagingArea& stagingArea, const DomainHash& highHash,
                        const DomainHash& lowHash, bool includeLowHash)
      : dagTraversalManager_(dagTraversalManager),
        includeLowHash_(includeLowHash),
        highHash_(highHash),
        lowHash_(lowHash),
        current_(lowHash),
        stagingArea_(stagingArea) {}

  bool First() override {
    if (isClosed_) util::errors::Fatal(kClosedText);
    current_ = lowHash_;
    if (includeLowHash_) return true;
    return Next();
  }

  bool Next() override {
    if (isClosed_) util::errors::Fatal(kClosedText);
    if (err_) return true;
    // Every failure of SelectedChild is the end of the chain: above the high
    // block there is no child from its own point of view.
    auto child = dagTraversalManager_.SelectedChild(stagingArea_, highHash_, current_);
    if (!child.has_value()) return false;
    current_ = *child;
    return true;
  }

  Result<DomainHash> Get() override {
    if (isClosed_) return Error::New(kClosedText);
    if (err_) return *err_;
    return current_;
  }

  Result<void> Close() override {
    if (isClosed_) return Error::New(kClosedText);
    isClosed_ = true;
    highHash_ = DomainHash();
    lowHash_ = DomainHash();
    current_ = DomainHash();
    err_.reset();
    return util::errors::Ok();
  }

 private:
  model::DAGTraversalManager& dagTraversalManager_;
  bool includeLowHash_;
  DomainHash highHash_;
  DomainHash lowHash_;
  DomainHash current_;
  // Never set today: kept so that Get reports an iteration that broke.
  std::optional<Error> err_;
  bool isClosed_ = false;
  model::StagingArea& stagingArea_;
};

}  // namespace

std::unique_ptr<model::BlockIterator> newSelectedChildIterator(
    model::DAGTraversalManager& dagTraversalManager, model::StagingArea& stagingArea,
    const DomainHash& highHash, const DomainHash& lowHash, bool includeLowHash) {
  return std::make_unique<selectedChildIterator>(dagTraversalManager, stagingArea, highHash,
                                                 lowHash, includeLowHash);
}

}  // namespace domain::consensus::processes::dagtraversalmanager
