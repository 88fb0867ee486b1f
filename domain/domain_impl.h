#pragma once

// The domain's one implementation, visible to its own sources and tests.

#include <chrono>
#include <memory>

#include "domain/consensusreference/consensusreference.h"
#include "domain/domain.h"
#include "util/sync/sync.h"

namespace domain {

class domainImpl final : public Domain {
 public:
  domainImpl(ConsensusPtr active, consensus::Config consensusConfig, consensus::Factory factory,
             std::shared_ptr<infrastructure::db::database::Database> db,
             std::shared_ptr<consensus::model::externalapi::ConsensusEventsChannel> events)
      : consensus_(std::move(active)),
        consensusConfig_(std::move(consensusConfig)),
        factory_(std::move(factory)),
        db_(std::move(db)),
        consensusEventsChannel_(std::move(events)) {}

  util::errors::Result<void> CommitStagingConsensus() override QEL_EXCLUDES(stagingConsensusLock_);
  ConsensusPtr Consensus() override { return consensus_.Load(); }
  consensusreference::ConsensusReference ConsensusReference() override {
    return consensusreference::ConsensusReference(slot());
  }
  std::shared_ptr<consensus::model::externalapi::ConsensusEventsChannel> ConsensusEventsChannel()
      override {
    return consensusEventsChannel_;
  }
  util::errors::Result<void> DeleteStagingConsensus() override QEL_EXCLUDES(stagingConsensusLock_);
  util::errors::Result<void> InitStagingConsensusWithoutGenesis() override
      QEL_EXCLUDES(stagingConsensusLock_);
  miningmanager::MiningManager& MiningManager() override { return *miningManager_; }
  ConsensusPtr StagingConsensus() override QEL_EXCLUDES(stagingConsensusLock_);

  // A staging consensus built with `config` on the flip of the active
  // prefix, recorded as inactive before the build; a failed build leaves the
  // record for the next New or DeleteStagingConsensus. Errors as for
  // InitStagingConsensusWithoutGenesis.
  util::errors::Result<void> initStagingConsensus(const consensus::Config& config)
      QEL_EXCLUDES(stagingConsensusLock_);
  // Rebuilds the active consensus (in the older layout) on the other prefix
  // and commits it: copied through the facade, or new when the pruning
  // point is still the genesis. Runs in New, before anyone else holds the
  // domain; errors come back unchanged.
  util::errors::Result<void> migrate() QEL_EXCLUDES(stagingConsensusLock_);

  // The active slot, for the references the mining manager's parts hold.
  const consensusreference::ConsensusSlot* slot() const { return &consensus_; }
  // Once, in New.
  void setMiningManager(std::unique_ptr<miningmanager::MiningManager> manager) {
    miningManager_ = std::move(manager);
  }
  // How long a commit, and then the next staging consensus, wait for the
  // callers still inside a former active instance (30 s). Tests shorten it;
  // set before any other call.
  void setReleaseWait(std::chrono::milliseconds wait) { releaseWait_ = wait; }

 private:
  // Waits (up to the release wait) for the former active instance to be let
  // go, then deletes the inactive prefix that a commit or a failed build
  // left. Errors of the delete come back unchanged.
  util::errors::Result<void> finishLeftoverPrefix() QEL_REQUIRES(stagingConsensusLock_);

  std::unique_ptr<miningmanager::MiningManager> miningManager_;
  consensusreference::ConsensusSlot consensus_;
  // Guards the staging instance and every change of the prefix records.
  util::sync::SharedMutex stagingConsensusLock_;
  ConsensusPtr stagingConsensus_ QEL_GUARDED_BY(stagingConsensusLock_);
  // The former active instance that a commit could not delete because
  // callers still held it; its data waits under the inactive prefix.
  std::weak_ptr<ConsensusPtr::element_type> formerConsensus_ QEL_GUARDED_BY(stagingConsensusLock_);
  std::chrono::milliseconds releaseWait_{std::chrono::seconds(30)};
  const consensus::Config consensusConfig_;
  const consensus::Factory factory_;
  const std::shared_ptr<infrastructure::db::database::Database> db_;
  const std::shared_ptr<consensus::model::externalapi::ConsensusEventsChannel>
      consensusEventsChannel_;
};

}  // namespace domain
