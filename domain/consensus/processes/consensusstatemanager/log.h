#pragma once

#include <functional>
#include <string>
#include <utility>

#include "infrastructure/logger/logger.h"

namespace domain::consensus::processes::consensusstatemanager {

infrastructure::logger::Logger& log();

// Writes the timed operation's end line on every way out of a scope.
class measuredScope {
 public:
  explicit measuredScope(std::string name)
      : end_(infrastructure::logger::LogAndMeasureExecutionTime(log(), std::move(name))) {}
  ~measuredScope() { end_(); }
  measuredScope(const measuredScope&) = delete;
  measuredScope& operator=(const measuredScope&) = delete;

 private:
  std::function<void()> end_;
};

}  // namespace domain::consensus::processes::consensusstatemanager
