/*
 * Fills a block by repeated weighted random draws. SelectTransactions values each transaction with
 * CalcTxValue, has rebalanceCandidates lay the candidates on a line, then loops: draw a point,
 * find its owner with findTx, and either take it or stop. The candidateTx records carry the shared
 * state: the mark set by a pick is what a repeated draw and the next rebuild look at. At the end
 * the picks are sorted by subnetwork and copied out.
 */
#include "domain/miningmanager/blocktemplatebuilder/selection.h"

#include <algorithm>
#include <cmath>

#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/miningmanager/blocktemplatebuilder/log.h"
#include "util/errors/errors.h"

namespace domain::miningmanager::blocktemplatebuilder {

namespace {

namespace consensushashing = consensus::utils::consensushashing;
namespace subnetworks = consensus::utils::subnetworks;
using model::DomainTransaction;

// Both tx and owner refer to the same transaction; owner is what gets handed to the result. The
// start and end fields hold only for the latest line the candidate was laid on.
struct candidateTx {
  DomainTransaction* tx = nullptr;
  std::shared_ptr<DomainTransaction> owner;
  double txValue = 0;
  double p = 0;
  double start = 0;
  double end = 0;
  bool isMarkedForDeletion = false;
};

// Lower levels are more verbose. The selection asks once before its loop, so transaction IDs are
// not computed per pick when tracing is off.
bool traceEnabled() { return Log().Level() <= infrastructure::logger::LevelTrace; }

// The candidates not yet selected, in their order, laid out end to end on
// the weight line. The weights are cubed on the first run only: later runs
// reuse them, so a build computes each power once.
std::vector<candidateTx*> rebalanceCandidates(const std::vector<candidateTx*>& oldCandidates,
                                              bool isFirstRun, double& totalP) {
  std::vector<candidateTx*> candidates;
  candidates.reserve(oldCandidates.size());
  double sum = 0.0;
  for (candidateTx* c : oldCandidates) {
    if (c->isMarkedForDeletion) continue;
    // Cubing favours high values strongly: twice the value gives eight times the chance of being
    // drawn.
    if (isFirstRun) c->p = std::pow(c->txValue, 3.0);
    // Weights 8 and 1 become the intervals [0, 8] and [8, 9], with a total of 9.
    c->start = sum;
    sum += c->p;
    c->end = sum;
    candidates.push_back(c);
  }
  totalP = sum;
  return candidates;
}

// The candidate whose interval holds r. The intervals are contiguous and
// cover [0, totalP], so a draw in that range always finds one; a draw on the
// boundary of two takes whichever the search probes first.
candidateTx* findTx(const std::vector<candidateTx*>& candidates, double r) {
  // Signed, because high becomes -1 when the list is empty or the first candidate is ruled out.
  std::int64_t low = 0;
  std::int64_t high = static_cast<std::int64_t>(candidates.size()) - 1;
  while (low <= high) {
    const std::int64_t mid = (low + high) / 2;
    candidateTx* c = candidates[static_cast<std::size_t>(mid)];
    // With intervals [0, 8] and [8, 9], a draw of 8.5 probes index 0, finds 8.5 > 8, and moves on
    // to index 1.
    if (r > c->end) {
      low = mid + 1;
    } else if (r < c->start) {
      high = mid - 1;
    } else {
      return c;
    }
  }
  QEL_FATAL("draw %g fell outside the candidates' weight line", r);
}

}  // namespace

double CalcTxValue(const DomainTransaction& transaction, std::uint64_t maxBlockMass) {
  const double fee = static_cast<double>(transaction.Fee);
  const double mass = static_cast<double>(transaction.Mass);
  const double maxMass = static_cast<double>(maxBlockMass);
  // A fee of 1000 and a mass of 1000 under a limit of 500,000 give 1000 / 0.002 = 500,000.
  return fee / (mass / maxMass);
}

SelectedTransactions SelectTransactions(
    const std::vector<std::shared_ptr<DomainTransaction>>& transactions, std::uint64_t maxBlockMass,
    const UniformGenerator& generator) {
  // Sized once and never grown, since the other vectors hold pointers into it.
  std::vector<candidateTx> storage(transactions.size());
  std::vector<candidateTx*> all(transactions.size());
  for (std::size_t i = 0; i < transactions.size(); ++i) {
    storage[i].tx = transactions[i].get();
    storage[i].owner = transactions[i];
    storage[i].txValue = CalcTxValue(*transactions[i], maxBlockMass);
    all[i] = &storage[i];
  }

  SelectedTransactions result;
  std::vector<candidateTx*> selected;
  selected.reserve(transactions.size());
  const bool trace = traceEnabled();

  double totalP = 0.0;
  std::vector<candidateTx*> live = rebalanceCandidates(all, true, totalP);
  double usedP = 0.0;
  std::size_t usedCount = 0;
  // usedCount counts the marked candidates still on the line, so the loop runs only while an
  // unmarked one is left to draw.
  while (live.size() > usedCount) {
    // Below this threshold the unmarked candidates hold more than 5 % of the weight, which bounds
    // the expected number of wasted draws. Usage restarts at 0 because the rebuilt line holds no
    // marked candidate.
    if (usedP >= 0.95 * totalP) {
      live = rebalanceCandidates(live, false, totalP);
      usedP = 0.0;
      usedCount = 0;
      if (live.empty()) break;
    }
    const double r = generator() * totalP;
    candidateTx* c = findTx(live, r);
    if (c->isMarkedForDeletion) continue;

    std::uint64_t newMass = 0;
    // The overflow test comes first, as a wrapped sum could look small enough to fit. With a limit
    // of 500,000 and 499,000 used, a mass of 1,000 fits and 1,001 does not.
    if (__builtin_add_overflow(result.totalMass, c->tx->Mass, &newMass) || newMass > maxBlockMass) {
      if (trace) {
        Log().Tracef("Tx %s would exceed the max block mass. As such, stopping.",
                     consensushashing::TransactionID(*c->tx));
      }
      // Ends the whole selection; lighter candidates that might still fit are not tried.
      break;
    }
    result.totalMass = newMass;
    result.totalFees += c->tx->Fee;
    if (trace) {
      // Only a log line: a massless transaction prints 0 rather than dividing
      // by zero.
      const std::uint64_t feePerMegaGram =
          c->tx->Mass == 0 ? 0 : c->tx->Fee * 1'000'000 / c->tx->Mass;
      Log().Tracef("Adding tx %s (feePerMegaGram %d)", consensushashing::TransactionID(*c->tx),
                   feePerMegaGram);
    }
    // Mark, weight and count change together; the rebuild threshold and the loop condition both
    // rely on their agreement.
    c->isMarkedForDeletion = true;
    usedP += c->p;
    ++usedCount;
    selected.push_back(c);
  }

  // The sort is not stable, so transactions of one subnetwork may come out in an order other than
  // the one they were picked in.
  std::sort(selected.begin(), selected.end(), [](const candidateTx* a, const candidateTx* b) {
    return subnetworks::Less(a->tx->SubnetworkID, b->tx->SubnetworkID);
  });
  result.selectedTxs.reserve(selected.size());
  result.txMasses.reserve(selected.size());
  result.txFees.reserve(selected.size());
  // Index i refers to the same transaction in all three vectors.
  for (const candidateTx* c : selected) {
    result.selectedTxs.push_back(c->owner);
    result.txMasses.push_back(c->tx->Mass);
    result.txFees.push_back(c->tx->Fee);
  }
  return result;
}

}  // namespace domain::miningmanager::blocktemplatebuilder
