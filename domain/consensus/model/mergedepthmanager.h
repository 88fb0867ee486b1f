#pragma once

namespace domain::consensus::model {

// The merge depth rule.
class MergeDepthManager {
 public:
  virtual ~MergeDepthManager() = default;
};

}  // namespace domain::consensus::model
