// The size-rotated log file, over spdlog's rotating file sink used as a plain
// byte sink: the lines arrive fully formatted, so the sink's own formatting is
// reduced to the message itself with no line ending added.

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "infrastructure/logger/backend.h"

namespace infrastructure::logger {
namespace {

using util::errors::Error;
using util::errors::Result;

class rotatingFileWriter : public WriteCloser {
 public:
  explicit rotatingFileWriter(std::unique_ptr<spdlog::sinks::rotating_file_sink_st> sink)
      : sink_(std::move(sink)) {}

  Result<std::size_t> Write(std::string_view bytes) override {
    if (!sink_) return Error::New("write to a closed log file");
    try {
      const spdlog::details::log_msg msg(spdlog::string_view_t{}, spdlog::level::info,
                                         spdlog::string_view_t(bytes.data(), bytes.size()));
      sink_->log(msg);
      // Unbuffered like a plain file: a line is on disk once written.
      sink_->flush();
    } catch (const spdlog::spdlog_ex& e) {
      return Error::New(e.what());
    }
    return bytes.size();
  }

  Result<void> Close() override {
    if (!sink_) return util::errors::Ok();
    try {
      sink_->flush();
      sink_.reset();
    } catch (const spdlog::spdlog_ex& e) {
      sink_.reset();
      return Error::New(e.what());
    }
    return util::errors::Ok();
  }

 private:
  std::unique_ptr<spdlog::sinks::rotating_file_sink_st> sink_;
};

}  // namespace

Result<std::unique_ptr<WriteCloser>> NewRotatingFileWriter(const std::string& path,
                                                           std::uint64_t thresholdKB,
                                                           std::uint32_t maxRolls) {
  try {
    // Only the writer task writes, so the sink needs no lock of its own.
    auto sink = std::make_unique<spdlog::sinks::rotating_file_sink_st>(
        path, static_cast<std::size_t>(thresholdKB) * 1024, maxRolls);
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%v", spdlog::pattern_time_type::local, std::string()));
    return std::unique_ptr<WriteCloser>(std::make_unique<rotatingFileWriter>(std::move(sink)));
  } catch (const spdlog::spdlog_ex& e) {
    return Error::New(e.what());
  }
}

}  // namespace infrastructure::logger
