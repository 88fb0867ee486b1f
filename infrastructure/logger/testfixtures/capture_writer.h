#pragma once

// Test-only: a log writer that keeps what it is given, for tests that check
// the lines a module logs.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infrastructure/logger/backend.h"
#include "util/errors/errors.h"

namespace infrastructure::logger::testfixtures {

// Keeps every line a backend writes, in order, in the shared vector; the
// vector outlives the writer, which the backend owns.
class CaptureWriter : public WriteCloser {
 public:
  explicit CaptureWriter(std::shared_ptr<std::vector<std::string>> lines)
      : lines_(std::move(lines)) {}
  util::errors::Result<std::size_t> Write(std::string_view bytes) override {
    lines_->emplace_back(bytes);
    return bytes.size();
  }
  util::errors::Result<void> Close() override { return util::errors::Ok(); }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

}  // namespace infrastructure::logger::testfixtures
