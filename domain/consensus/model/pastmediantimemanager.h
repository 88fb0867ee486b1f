#pragma once

namespace domain::consensus::model {

// The past median time of blocks.
class PastMedianTimeManager {
 public:
  virtual ~PastMedianTimeManager() = default;
};

}  // namespace domain::consensus::model
