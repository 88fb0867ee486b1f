#include "domain/domain.h"

#include <chrono>
#include <thread>
#include <utility>

#include "domain/domain_impl.h"
#include "domain/log.h"
#include "domain/miningmanager/factory.h"
#include "domain/prefixmanager/prefixmanager.h"
#include "domain/sync.h"

namespace domain {

namespace externalapi = consensus::model::externalapi;
namespace kv = infrastructure::db::database;
using prefixmanager::prefix::Prefix;
using util::errors::Error;
using util::errors::Result;

infrastructure::logger::Logger& log() {
  static infrastructure::logger::Logger& logger = infrastructure::logger::RegisterSubSystem("DOMN");
  return logger;
}

namespace {

// Whether `former` was let go within `wait`.
bool waitForRelease(const std::weak_ptr<Domain::ConsensusPtr::element_type>& former,
                    std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!former.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return former.expired();
}

}  // namespace

Result<void> domainImpl::finishLeftoverPrefix() {
  if (!waitForRelease(formerConsensus_, releaseWait_)) {
    // Its callers have had two waits; the data has to go for the node to
    // move on, and what they read from here on fails as a missing record.
    log().Warnf("The former consensus is still in use; its data is deleted all the same");
  }
  formerConsensus_.reset();
  return prefixmanager::DeleteInactivePrefix(*db_);
}

Result<void> domainImpl::initStagingConsensus(const consensus::Config& config) {
  util::sync::WriterMutexLock lock(&stagingConsensusLock_);
  QEL_ASSIGN_OR_RETURN(std::optional<Prefix> inactive, prefixmanager::InactivePrefix(*db_));
  if (inactive && stagingConsensus_ != nullptr) {
    return Error::New("cannot create staging consensus when a staging consensus already exists");
  }
  // What a commit left (its former instance still held, or its delete
  // failed) or a failed build left: no instance stands on it any more, so
  // it is finished here rather than refusing every later staging consensus
  // until the next start.
  if (inactive) QEL_RETURN_IF_ERROR(finishLeftoverPrefix());
  QEL_ASSIGN_OR_RETURN(std::optional<Prefix> active, prefixmanager::ActivePrefix(*db_));
  if (!active) {
    return Error::New("cannot create a staging consensus when there's no active consensus");
  }
  const Prefix stagingPrefix = active->Flip();
  // Recorded before anything is written under the prefix, so whatever a
  // failed build leaves there is deleted by the next start.
  QEL_RETURN_IF_ERROR(prefixmanager::SetPrefixAsInactive(*db_, stagingPrefix));
  QEL_ASSIGN_OR_RETURN(consensus::NewConsensusResult made,
                       consensus::NewConsensus(factory_, config, db_, stagingPrefix.Value(),
                                               consensusEventsChannel_));
  if (made.ShouldMigrate) {
    return Error::New("A fresh consensus should never return shouldMigrate=true");
  }
  stagingConsensus_ = std::move(made.Consensus);
  return util::errors::Ok();
}

Result<void> domainImpl::InitStagingConsensusWithoutGenesis() {
  consensus::Config config = consensusConfig_;
  config.SkipAddingGenesis = true;
  return initStagingConsensus(config);
}

Domain::ConsensusPtr domainImpl::StagingConsensus() {
  util::sync::ReaderMutexLock lock(&stagingConsensusLock_);
  QEL_CHECK(stagingConsensus_ != nullptr, "StagingConsensus called without a staging consensus");
  return stagingConsensus_;
}

Result<void> domainImpl::CommitStagingConsensus() {
  util::sync::WriterMutexLock lock(&stagingConsensusLock_);
  QEL_ASSIGN_OR_RETURN(std::unique_ptr<kv::Transaction> tx, db_->Begin());
  struct rollbackGuard {
    kv::Transaction& tx;
    ~rollbackGuard() { (void)tx.RollbackUnlessClosed(); }
  } guard{*tx};

  QEL_ASSIGN_OR_RETURN(std::optional<Prefix> inactive, prefixmanager::InactivePrefix(*db_));
  // A recorded prefix without an instance is what a failed build left: it
  // holds no consensus to make active.
  if (!inactive || stagingConsensus_ == nullptr) {
    return Error::New("there's no inactive prefix to commit");
  }
  QEL_ASSIGN_OR_RETURN(std::optional<Prefix> active, prefixmanager::ActivePrefix(*tx));
  if (!active) {
    return Error::New("cannot commit a staging consensus when there's no active consensus");
  }
  QEL_RETURN_IF_ERROR(prefixmanager::SetPrefixAsActive(*tx, *inactive));
  QEL_RETURN_IF_ERROR(prefixmanager::SetPrefixAsInactive(*tx, *active));
  QEL_RETURN_IF_ERROR(tx->Commit());

  // The swap is done on disk; from here on it is done in memory too, and
  // nothing below can undo it.
  ConsensusPtr former = consensus_.Load();
  consensus_.Store(std::move(stagingConsensus_));
  stagingConsensus_ = nullptr;

  // Callers that loaded the former instance before the swap may still be
  // inside it; its data goes only once they have let go.
  formerConsensus_ = former;
  former.reset();
  if (!waitForRelease(formerConsensus_, releaseWait_)) {
    log().Warnf(
        "The former consensus is still in use; its data under prefix %s is left for the next "
        "staging consensus or start",
        active->String());
    return util::errors::Ok();
  }
  formerConsensus_.reset();
  auto deleted = prefixmanager::DeleteInactivePrefix(*db_);
  if (!deleted.has_value()) {
    log().Errorf(
        "Failed to delete the former consensus data, left for the next staging consensus or "
        "start: %s",
        deleted.error().Message());
  }
  return util::errors::Ok();
}

Result<void> domainImpl::DeleteStagingConsensus() {
  util::sync::WriterMutexLock lock(&stagingConsensusLock_);
  QEL_RETURN_IF_ERROR(prefixmanager::DeleteInactivePrefix(*db_));
  stagingConsensus_ = nullptr;
  return util::errors::Ok();
}

Result<void> domainImpl::migrate() {
  log().Infof("Starting migration");
  {
    ConsensusPtr syncer = Consensus();
    QEL_ASSIGN_OR_RETURN(externalapi::DomainHash pruningPoint, syncer->PruningPoint());
    log().Infof("Current pruning point: %s", pruningPoint.String());
    if (pruningPoint == consensusConfig_.Params.GenesisHash) {
      QEL_RETURN_IF_ERROR(initStagingConsensus(consensusConfig_));
    } else {
      QEL_RETURN_IF_ERROR(InitStagingConsensusWithoutGenesis());
      ConsensusPtr syncee = StagingConsensus();
      QEL_RETURN_IF_ERROR(syncConsensuses(*syncer, *syncee));
    }
    // The handles go here: the commit deletes the former data only once no
    // one but the domain holds the former instance.
  }
  QEL_RETURN_IF_ERROR(CommitStagingConsensus());
  log().Infof("Done migrating");
  return util::errors::Ok();
}

Result<std::unique_ptr<Domain>> New(const consensus::Config& consensusConfig,
                                    const miningmanager::mempool::Config& mempoolConfig,
                                    std::shared_ptr<kv::Database> db, Options options) {
  QEL_RETURN_IF_ERROR(prefixmanager::DeleteInactivePrefix(*db));
  QEL_ASSIGN_OR_RETURN(std::optional<Prefix> active, prefixmanager::ActivePrefix(*db));
  if (!active) {
    active = Prefix(0);
    QEL_RETURN_IF_ERROR(prefixmanager::SetPrefixAsActive(*db, *active));
  }
  auto events = std::make_shared<externalapi::ConsensusEventsChannel>(
      externalapi::ConsensusEventsChannel::kDefaultCapacity);
  consensus::Factory factory = options.factory ? *options.factory : consensus::NewFactory();
  if (!factory.clock) factory.clock = options.clock;
  QEL_ASSIGN_OR_RETURN(
      consensus::NewConsensusResult made,
      consensus::NewConsensus(factory, consensusConfig, db, active->Value(), events));
  auto d = std::make_unique<domainImpl>(std::move(made.Consensus), consensusConfig,
                                        std::move(factory), std::move(db), std::move(events));
  if (made.ShouldMigrate) QEL_RETURN_IF_ERROR(d->migrate());
  miningmanager::Options managerOptions;
  managerOptions.clock = options.clock;
  d->setMiningManager(miningmanager::NewMiningManager(
      consensusreference::ConsensusReference(d->slot()), consensusConfig.Params, mempoolConfig,
      std::move(managerOptions)));
  return std::unique_ptr<Domain>(std::move(d));
}

}  // namespace domain
