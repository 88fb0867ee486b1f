#include "domain/consensus/processes/dagtraversalmanager/selectedchilditerator.h"

#include <optional>

#include "domain/consensus/processes/dagtraversalmanager/dagtraversalmanager.h"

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
    // No selected child is the end of the chain: above the high block there
    // is none from its own point of view. Any other failure (a read) is kept
    // for Get, so that the caller sees it instead of a short chain.
    auto child = dagTraversalManager_.SelectedChild(stagingArea_, highHash_, current_);
    if (!child.has_value()) {
      if (child.error().Is(ErrNoSelectedChild())) return false;
      err_ = child.error();
      return true;
    }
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
  // A failed read of the walk, reported by Get.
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
