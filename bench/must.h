#pragma once

// A benchmark's set-up step that must work: its value, or an exception that
// ends the benchmark with the error's text. Benchmarks have no caller to
// hand an error to.

#include <stdexcept>
#include <utility>

#include "util/errors/errors.h"

namespace bench {

template <typename T>
T Must(util::errors::Result<T> result) {
  if (!result.has_value()) throw std::runtime_error(result.error().Message());
  return std::move(result).value();
}

inline void Must(util::errors::Result<void> result) {
  if (!result.has_value()) throw std::runtime_error(result.error().Message());
}

}  // namespace bench
