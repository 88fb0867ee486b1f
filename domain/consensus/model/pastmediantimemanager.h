#pragma once

#include <cstdint>

#include "domain/consensus/model/model.h"
#include "domain/consensus/model/staging_area.h"

namespace domain::consensus::model {

// The past median time of a block or of the virtual: the median timestamp of
// its past median time window.
//
// Consensus-critical. Runs on the caller's task under the consensus lock;
// keeps only the virtual's last value between calls.
class PastMedianTimeManager {
 public:
  virtual ~PastMedianTimeManager() = default;
  // Forgets the virtual's value; the block processor calls it after every
  // block it inserts.
  virtual void InvalidateVirtualPastMedianTimeCache() = 0;
  // Milliseconds since the Unix epoch. For the virtual, a kept value is
  // returned without reading the staging area. The genesis and a child of
  // it (empty windows) get the genesis's time. Store and window errors come
  // back unchanged, and nothing is kept then.
  virtual util::errors::Result<std::int64_t> PastMedianTime(StagingArea& stagingArea,
                                                            const DomainHash& blockHash) = 0;
};

}  // namespace domain::consensus::model
