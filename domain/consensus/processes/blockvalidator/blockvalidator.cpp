/*
 * Puts a block header through two validation steps: one that needs only the header, the clock and
 * the configured limits, and one that places the block in the DAG and checks its proof of work and
 * difficulty. Both load the header by hash, run small checks in a fixed order and return the first
 * error. The second step also writes: it stages the block's parents per level, then GHOSTDAG data,
 * and later checks read those records back through the same staging area. The constructor refuses
 * incomplete dependencies, so the checks use them without testing for null.
 */
#include "domain/consensus/processes/blockvalidator/blockvalidator.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "domain/consensus/database/database.h"
#include "domain/consensus/processes/blockvalidator/blockvalidator_impl.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/pow/pow.h"

namespace domain::consensus::processes::blockvalidator {

namespace ruleerrors = domain::consensus::ruleerrors;
using model::DomainHash;
using model::StagingArea;
using model::externalapi::BlockLevelParents;
using model::externalapi::BlockStatus;
using util::errors::Error;
using util::errors::Result;

namespace {

// The one version accepted from a block other than the genesis.
constexpr std::uint16_t kBlockVersion = 1;

// A big integer as "%064x" prints it: lower-case hexadecimal, zero-padded to
// 64 characters, the sign counting towards the width.
std::string hex64(const util::bigint::BigInt& value) {
  // The sign is taken off before padding, otherwise the zeros would land in front of it. For
  // -0x12345600 the digits are "12345600", the width is 63, and 55 zeros go between the sign and
  // the digits.
  std::string digits = (value.Sign() < 0 ? -value : value).ToString(16);
  const std::string sign = value.Sign() < 0 ? "-" : "";
  const std::size_t width = 64 - sign.size();
  // A value with more digits than the width is printed whole. The test also keeps the unsigned
  // subtraction from wrapping.
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return sign + digits;
}

// Looks in one direction and ignores counts: {a, a} is contained in {a, b}, and an empty level in
// any other. ParentsMatch therefore compares sizes and asks both ways.
bool containsAll(const BlockLevelParents& a, const BlockLevelParents& b) {
  return std::all_of(a.begin(), a.end(), [&](const DomainHash& h) { return b.Contains(h); });
}

}  // namespace

// The logger is registered on the first call, so no other static object has to be initialised
// before it.
infrastructure::logger::Logger& log() {
  static infrastructure::logger::Logger& logger = infrastructure::logger::RegisterSubSystem("BLVA");
  return logger;
}

bool ParentsMatch(const std::vector<BlockLevelParents>& a,
                  const std::vector<BlockLevelParents>& b) {
  // The loop runs over a's levels and indexes b with the same number, so the counts must agree
  // first.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    // Equal sizes and one direction are not enough: {a, a} against {a, b} passes the first test,
    // and only the reverse finds that b is absent.
    if (!containsAll(a[i], b[i]) || !containsAll(b[i], a[i])) return false;
  }
  return true;
}

// Takes the dependencies over and checks them once, ending in a fatal error if one is missing. The
// older-layout reachability list is left out of the checks because it is normally empty.
blockValidator::blockValidator(Dependencies d) : d_(std::move(d)) {
  QEL_CHECK(d_.databaseContext && d_.difficultyManager && d_.pastMedianTimeManager &&
                d_.transactionValidator && d_.dagTraversalManager && d_.coinbaseManager &&
                d_.mergeDepthManager && d_.reachabilityManager && d_.finalityManager &&
                d_.blockParentBuilder && d_.pruningManager && d_.parentsManager &&
                d_.pruningStore && d_.blockStore && d_.blockHeaderStore && d_.blockStatusStore &&
                d_.reachabilityStore && d_.consensusStateStore && d_.daaBlocksStore &&
                d_.txMassCalculator && d_.clock,
            "block validator: a dependency is missing");
  // Must come before the cast: -1 would become the largest size_t and, with 1 added, zero levels,
  // which the checks below would accept.
  QEL_CHECK(d_.maxBlockLevel >= 0, "block validator: negative maximum block level");
  // Levels are counted from 0 up to and including the maximum, so a maximum of 258 needs 259
  // entries.
  const auto levels = static_cast<std::size_t>(d_.maxBlockLevel) + 1;
  QEL_CHECK(d_.ghostdagManagers.size() >= levels && d_.dagTopologyManagers.size() >= levels &&
                d_.ghostdagDataStores.size() >= levels,
            "block validator: fewer per-level components than block levels");
  for (std::size_t i = 0; i < levels; ++i) {
    QEL_CHECK(d_.ghostdagManagers[i] && d_.dagTopologyManagers[i] && d_.ghostdagDataStores[i],
              "block validator: a per-level component is missing at level %d", i);
  }
  // The tolerance is a number of block intervals. With 132 intervals of one second, for example, a
  // timestamp may lie 132,000 ms ahead.
  timeDeviationMilliseconds_ =
      d_.timestampDeviationTolerance *
      std::chrono::duration_cast<std::chrono::milliseconds>(d_.targetTimePerBlock).count();
}

std::unique_ptr<model::BlockValidator> New(Dependencies dependencies) {
  return std::make_unique<blockValidator>(std::move(dependencies));
}

// ---- Header in isolation ----

Result<void> blockValidator::ValidateHeaderInIsolation(StagingArea& stagingArea,
                                                       const DomainHash& blockHash) {
  infrastructure::logger::ScopedExecutionTime scope(log(), "ValidateHeaderInIsolation");
  QEL_ASSIGN_OR_RETURN(
      auto h, d_.blockHeaderStore->BlockHeader(*d_.databaseContext, stagingArea, blockHash));
  // The genesis may carry any version.
  if (blockHash != d_.genesisHash && h->Version() != kBlockVersion) {
    return ruleerrors::ErrWrongBlockVersion().Wrapf("The block version should be %d",
                                                    kBlockVersion);
  }
  // A block that breaks both of these rules is reported for its timestamp.
  QEL_RETURN_IF_ERROR(checkBlockTimestampInIsolation(*h));
  return checkParentsLimit(blockHash, *h);
}

Result<void> blockValidator::checkBlockTimestampInIsolation(const header& h) {
  // Computed from the injected clock so that a test, or a node replaying
  // blocks at a set time, sees the same limit every run.
  const std::int64_t now = d_.clock->Now().UnixMilliseconds();
  // The limit itself is allowed: with a deviation of 132,000 ms, a header 132,000 ms ahead passes
  // and one 132,001 ms ahead fails.
  if (h.TimeInMilliseconds() > now + timeDeviationMilliseconds_) {
    return ruleerrors::ErrTimeTooMuchInTheFuture().Wrapf("The block timestamp is in the future.");
  }
  return {};
}

Result<void> blockValidator::checkParentsLimit(const DomainHash& blockHash, const header& h) {
  const std::size_t count = h.DirectParents().size();
  // Only the genesis may come without parents; the upper limit below holds for it as well.
  if (count == 0 && blockHash != d_.genesisHash) {
    return ruleerrors::ErrNoParents().Wrapf("block has no parents");
  }
  if (count > d_.maxBlockParents) {
    return ruleerrors::ErrTooManyParents().Wrapf(
        "block header has %d parents, but the maximum allowed amount is %d", count,
        static_cast<int>(d_.maxBlockParents));
  }
  return {};
}

// ---- Parents, pruning point, proof of work and difficulty ----

Result<void> blockValidator::ValidatePruningPointViolationAndProofOfWorkAndDifficulty(
    StagingArea& stagingArea, const DomainHash& blockHash, bool isBlockWithTrustedData) {
  infrastructure::logger::ScopedExecutionTime scope(
      log(), "ValidatePruningPointViolationAndProofOfWorkAndDifficulty");
  QEL_ASSIGN_OR_RETURN(
      auto h, d_.blockHeaderStore->BlockHeader(*d_.databaseContext, stagingArea, blockHash));
  // Has to run before setParents, which stages the virtual genesis itself for a level left without
  // parents. Afterwards a header naming it could not be told from that placeholder.
  QEL_RETURN_IF_ERROR(checkParentNotVirtualGenesis(*h));
  // A block with trusted data may have unknown parents, which setParents drops instead of
  // reporting.
  if (!isBlockWithTrustedData) QEL_RETURN_IF_ERROR(checkParentHeadersExist(stagingArea, *h));
  // The checks from here on read the parents from the topology manager, not from the header, so
  // they depend on this call.
  QEL_RETURN_IF_ERROR(setParents(stagingArea, blockHash, *h, isBlockWithTrustedData));
  QEL_RETURN_IF_ERROR(checkParentsIncest(stagingArea, blockHash));
  // A trusted block can have lost parents in setParents, so its staged past need not reach the
  // pruning point.
  if (!isBlockWithTrustedData)
    QEL_RETURN_IF_ERROR(checkPruningPointViolation(stagingArea, blockHash));
  // For the genesis this skips the target range checks too, not just the hash comparison.
  if (blockHash != d_.genesisHash) QEL_RETURN_IF_ERROR(checkProofOfWork(*h));
  return validateDifficulty(stagingArea, blockHash, isBlockWithTrustedData);
}

Result<void> blockValidator::checkParentNotVirtualGenesis(const header& h) {
  for (const auto& parent : h.DirectParents()) {
    if (parent == model::VirtualGenesisBlockHash()) {
      return ruleerrors::ErrVirtualGenesisParent().Wrapf(
          "block header cannot have the virtual genesis as parent");
    }
  }
  return {};
}

// Sorts out parents that have no stored header: one marked invalid fails the block at once, the
// others are gathered and reported together in header order.
Result<void> blockValidator::checkParentHeadersExist(StagingArea& stagingArea, const header& h) {
  std::vector<DomainHash> missing;
  for (const auto& parent : h.DirectParents()) {
    QEL_ASSIGN_OR_RETURN(
        bool known, d_.blockHeaderStore->HasBlockHeader(*d_.databaseContext, stagingArea, parent));
    if (known) continue;
    auto status = d_.blockStatusStore->Get(*d_.databaseContext, stagingArea, parent);
    if (!status.has_value()) {
      // Not found means the parent was never seen, which is an ordinary missing parent. Any other
      // error is a storage failure and is passed on unchanged.
      if (!database::IsNotFoundError(status.error())) return status.error();
      missing.push_back(parent);
      continue;
    }
    // Returns even if earlier parents were missing, because obtaining those could not make the
    // block valid.
    if (*status == BlockStatus::StatusInvalid) {
      return ruleerrors::ErrInvalidAncestorBlock().Wrapf("parent %s is invalid", parent.String());
    }
    missing.push_back(parent);
  }
  if (!missing.empty()) return ruleerrors::NewErrMissingParents(std::move(missing));
  return {};
}

// Stages the block's parents at level 0 and at each level up to its own, keeping those that have
// GHOSTDAG data at that level. A block of level 3 thus gets four sets of parents.
Result<void> blockValidator::setParents(StagingArea& stagingArea, const DomainHash& blockHash,
                                        const header& h, bool isBlockWithTrustedData) {
  const int blockLevel = h.BlockLevel(d_.maxBlockLevel);
  for (int level = 0; level <= blockLevel; ++level) {
    const auto index = static_cast<std::size_t>(level);
    const BlockLevelParents candidates = d_.parentsManager->ParentsAtLevel(h, level);
    std::vector<DomainHash> parents;
    parents.reserve(candidates.size());
    for (const auto& parent : candidates) {
      auto data =
          d_.ghostdagDataStores[index]->Get(*d_.databaseContext, stagingArea, parent, false);
      if (data.has_value()) {
        parents.push_back(parent);
        continue;
      }
      if (!database::IsNotFoundError(data.error())) return data.error();
      if (level == 0 && !isBlockWithTrustedData) {
        // A peer can send this on purpose (the headers of a trusted block's
        // window are known without GHOSTDAG data), so it must reject the
        // block, not end the node as an internal failure would.
        return ruleerrors::NewErrMissingParents({parent}).Wrapf(
            "direct parent %s is missing: only block with prefilled information can have some "
            "missing parents",
            parent.String());
      }
    }
    // Gives a level without usable parents, including level 0 of the genesis, one parent to build
    // on. It is added only to an empty list, so it stands alone there.
    if (parents.empty()) parents.push_back(model::VirtualGenesisBlockHash());
    QEL_RETURN_IF_ERROR(d_.dagTopologyManagers[index]->SetParents(stagingArea, blockHash, parents));
  }
  return {};
}

Result<void> blockValidator::checkParentsIncest(StagingArea& stagingArea,
                                                const DomainHash& blockHash) {
  auto& topology = *d_.dagTopologyManagers[0];
  QEL_ASSIGN_OR_RETURN(auto parents, topology.Parents(stagingArea, blockHash));
  for (const auto& a : parents) {
    // The inner loop starts from the beginning again so that each pair is tested in both
    // directions; 10 different parents give 90 queries.
    for (const auto& b : parents) {
      // Keeps a parent from being judged an ancestor of itself.
      if (a == b) continue;
      QEL_ASSIGN_OR_RETURN(bool isAncestor, topology.IsAncestorOf(stagingArea, a, b));
      if (isAncestor) {
        return ruleerrors::ErrInvalidParentsRelation().Wrapf(
            "parent %s is an ancestor of another parent %s", a.String(), b.String());
      }
    }
  }
  return {};
}

Result<void> blockValidator::checkPruningPointViolation(StagingArea& stagingArea,
                                                        const DomainHash& blockHash) {
  QEL_ASSIGN_OR_RETURN(bool has,
                       d_.pruningStore->HasPruningPoint(*d_.databaseContext, stagingArea));
  // Without a stored pruning point there is nothing the block could violate.
  if (!has) return {};
  auto& topology = *d_.dagTopologyManagers[0];
  QEL_ASSIGN_OR_RETURN(auto parents, topology.Parents(stagingArea, blockHash));
  // The placeholder from setParents means that the block has no known past to search.
  if (parents.size() == 1 && parents[0] == model::VirtualGenesisBlockHash()) return {};
  QEL_ASSIGN_OR_RETURN(auto pruningPoint,
                       d_.pruningStore->PruningPoint(*d_.databaseContext, stagingArea));
  // One suitable parent is enough, and a parent that is the pruning point itself counts.
  QEL_ASSIGN_OR_RETURN(bool inPast, topology.IsAncestorOfAny(stagingArea, pruningPoint, parents));
  if (inPast) return {};
  return ruleerrors::ErrPruningPointViolation().Wrapf(
      "expected pruning point %s to be in block %s past.", pruningPoint.String(),
      blockHash.String());
}

Result<void> blockValidator::checkProofOfWork(const header& h) {
  auto mutableHeader = h.ToMutable();
  const auto state = utils::pow::NewState(*mutableHeader);
  // Both range checks on the target run even with skipPoW set, and before the hash is compared, as
  // a target outside the range makes that comparison meaningless.
  if (state.Target.Sign() <= 0) {
    return ruleerrors::ErrNegativeTarget().Wrapf("block target difficulty of %s is too low",
                                                 hex64(state.Target));
  }
  if (state.Target > d_.powMax) {
    return ruleerrors::ErrTargetTooHigh().Wrapf(
        "block target difficulty of %s is higher than max of %s", hex64(state.Target),
        hex64(d_.powMax));
  }
  // With skipPoW set the short circuit avoids computing the hash.
  if (!d_.skipPoW && !state.CheckProofOfWork()) {
    return ruleerrors::ErrInvalidPoW().Wrapf("block has invalid proof of work");
  }
  return {};
}

Result<void> blockValidator::validateDifficulty(StagingArea& stagingArea,
                                                const DomainHash& blockHash,
                                                bool isBlockWithTrustedData) {
  // A trusted block brings its level 0 data from elsewhere. The higher levels below are computed
  // for both kinds of block.
  if (!isBlockWithTrustedData) {
    QEL_RETURN_IF_ERROR(d_.ghostdagManagers[0]->GHOSTDAG(stagingArea, blockHash));
  }
  QEL_ASSIGN_OR_RETURN(
      auto h, d_.blockHeaderStore->BlockHeader(*d_.databaseContext, stagingArea, blockHash));
  const int blockLevel = h->BlockLevel(d_.maxBlockLevel);
  for (int level = 1; level <= blockLevel; ++level) {
    const auto index = static_cast<std::size_t>(level);
    QEL_RETURN_IF_ERROR(d_.ghostdagManagers[index]->GHOSTDAG(stagingArea, blockHash));
    // False at each level when the list is empty, as it is outside the older layout.
    if (index < d_.olderLayoutLevelReachabilityManagers.size()) {
      QEL_RETURN_IF_ERROR(
          d_.olderLayoutLevelReachabilityManagers[index]->AddBlock(stagingArea, blockHash));
    }
  }
  // Besides answering, this stages the block's DAA data, which the later DAA score check needs. It
  // comes after GHOSTDAG has run for an ordinary block.
  QEL_ASSIGN_OR_RETURN(std::uint32_t required,
                       d_.difficultyManager->StageDAADataAndReturnRequiredDifficulty(
                           stagingArea, blockHash, isBlockWithTrustedData));
  // The bits must match exactly; a harder target than required is refused too.
  if (h->Bits() != required) {
    return ruleerrors::ErrUnexpectedDifficulty().Wrapf(
        "block difficulty of %d is not the expected value of %d", h->Bits(), required);
  }
  return {};
}

}  // namespace domain::consensus::processes::blockvalidator
