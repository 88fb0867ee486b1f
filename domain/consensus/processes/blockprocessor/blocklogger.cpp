/*
 * Tallies full blocks, header-only blocks and transactions as they arrive and writes them out as
 * one summary line. No timer is involved: the interval is tested only inside LogBlock, so nothing
 * is written while no blocks come, and the next line then covers the whole gap.
 */
#include "domain/consensus/processes/blockprocessor/blocklogger.h"

#include <chrono>
#include <utility>

#include "domain/consensus/processes/blockprocessor/log.h"
#include "util/mstime/duration.h"

namespace domain::consensus::processes::blockprocessor::blocklogger {

namespace {

constexpr std::chrono::seconds kSummaryInterval{10};

const char* plural(std::int64_t count, const char* one, const char* many) {
  return count == 1 ? one : many;
}

// Halves round away from zero, so that 10.005s reads 10.01s.
util::mstime::Duration roundTo10Milliseconds(util::mstime::Duration d) {
  constexpr util::mstime::Duration unit = std::chrono::milliseconds(10);
  const auto half = unit / 2;
  // Integer division drops the remainder, so half a unit is first added away from zero: 10.005s
  // becomes 10.010s, or 1001 units, while 10.004s becomes 10.009s, or 1000 units.
  const auto q = d >= util::mstime::Duration::zero() ? (d + half) / unit : (d - half) / unit;
  return q * unit;
}

}  // namespace

// The start time is read through the member, since the parameter has been moved from. This relies
// on clock_ being declared before lastBlockLogTime_.
BlockLogger::BlockLogger(std::shared_ptr<util::mstime::Clock> clock)
    : clock_(std::move(clock)), lastBlockLogTime_(clock_->Now()) {}

std::optional<std::string> BlockLogger::LogBlock(const model::externalapi::DomainBlock& block) {
  if (block.Transactions.empty()) {
    ++receivedLogHeaders_;
  } else {
    ++receivedLogBlocks_;
  }
  receivedLogTransactions_ += static_cast<std::int64_t>(block.Transactions.size());

  // The block is already counted, so it is part of the line it triggers.
  const util::mstime::Time now = clock_->Now();
  const util::mstime::Duration elapsed = now.Sub(lastBlockLogTime_);
  if (elapsed < kSummaryInterval) return std::nullopt;

  std::string line = util::errors::Sprintf(
      "Processed %d %s and %d %s in the last %s (%d %s, %s)", receivedLogBlocks_,
      plural(receivedLogBlocks_, "block", "blocks"), receivedLogHeaders_,
      plural(receivedLogHeaders_, "header", "headers"),
      util::mstime::FormatDuration(roundTo10Milliseconds(elapsed)), receivedLogTransactions_,
      plural(receivedLogTransactions_, "transaction", "transactions"),
      util::mstime::UnixMilliseconds(block.Header->TimeInMilliseconds()).String());
  log().Infof("%s", line);

  receivedLogBlocks_ = 0;
  receivedLogHeaders_ = 0;
  receivedLogTransactions_ = 0;
  // Reusing the reading behind `elapsed` leaves no gap between two intervals.
  lastBlockLogTime_ = now;
  return line;
}

}  // namespace domain::consensus::processes::blockprocessor::blocklogger
