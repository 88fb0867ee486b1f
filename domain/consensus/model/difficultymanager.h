#pragma once

namespace domain::consensus::model {

// The difficulty adjustment of blocks.
class DifficultyManager {
 public:
  virtual ~DifficultyManager() = default;
};

}  // namespace domain::consensus::model
