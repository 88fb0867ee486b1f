#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "domain/consensus/model/externalapi/block.h"
#include "util/mstime/clock.h"
#include "util/mstime/mstime.h"

namespace domain::consensus::processes::blockprocessor::blocklogger {

// Counts processed blocks and writes one summary line at most every 10
// seconds, so that a node catching up does not write a line per block.
// Not synchronised: the consensus lock serialises its use.
class BlockLogger {
 public:
  // The time between lines is read from `clock`; the first line is due 10
  // seconds after construction.
  explicit BlockLogger(std::shared_ptr<util::mstime::Clock> clock);

  // Counts the block and, when the last line is 10 seconds old or more,
  // writes the summary at info level and starts counting afresh. Returns the
  // line written, if any.
  std::optional<std::string> LogBlock(const model::externalapi::DomainBlock& block);

 private:
  std::shared_ptr<util::mstime::Clock> clock_;
  std::int64_t receivedLogBlocks_ = 0;
  std::int64_t receivedLogHeaders_ = 0;
  std::int64_t receivedLogTransactions_ = 0;
  util::mstime::Time lastBlockLogTime_;
};

}  // namespace domain::consensus::processes::blockprocessor::blocklogger
