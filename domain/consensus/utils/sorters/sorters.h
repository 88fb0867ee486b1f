/*
 * Wraps a vector of signed integers with length, compare, swap and sort operations; it owns the
 * vector it is given.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace domain::consensus::utils::sorters {

// Signed 64-bit integers sorted ascending (not stably).
class Int64Slice {
 public:
  explicit Int64Slice(std::vector<std::int64_t> values) : values_(std::move(values)) {}
  size_t Len() const { return values_.size(); }
  // Neither Less nor Swap checks its indices; both must be below Len().
  bool Less(size_t i, size_t j) const { return values_[i] < values_[j]; }
  void Swap(size_t i, size_t j) { std::swap(values_[i], values_[j]); }
  void Sort() { std::sort(values_.begin(), values_.end()); }
  const std::vector<std::int64_t>& Values() const { return values_; }

 private:
  std::vector<std::int64_t> values_;
};

}  // namespace domain::consensus::utils::sorters
