#pragma once

// Test-only helpers of the address book's tests: addresses from text, a
// configuration and an environment that touch nothing outside the test.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infrastructure/network/addressmanager/address_classes.h"
#include "infrastructure/network/addressmanager/environment.h"
#include "util/errors/errors.h"
#include "util/mstime/clock.h"
#include "util/network/network.h"

namespace infrastructure::network::addressmanager::testsupport {

// The bytes of an IP literal of the test; a bad literal is a broken test.
inline std::vector<std::uint8_t> ip(std::string_view text) {
  auto parsed = util::network::ParseIP(text);
  if (!parsed) util::errors::Fatal("bad IP literal in a test: " + std::string(text));
  return *parsed;
}

inline NetAddress na(std::string_view text, std::uint16_t port, std::int64_t ms = 1000) {
  return app::appmessage::NewNetAddressTimestamp(util::mstime::UnixMilliseconds(ms), ip(text),
                                                 port);
}

// No external IPs, no listeners; lookups that find nothing.
inline Config quietConfig(bool acceptUnroutable = false) {
  Config cfg;
  cfg.AcceptUnroutable = acceptUnroutable;
  cfg.DefaultPort = "17111";
  cfg.Lookup = [](std::string_view host) -> util::errors::Result<std::vector<std::string>> {
    return util::errors::Error::New("lookup " + std::string(host) + ": no such host");
  };
  return cfg;
}

// A manual clock, a fixed seed, no interfaces and a resolver that finds
// nothing.
inline Environment quietEnvironment(std::shared_ptr<util::mstime::ManualClock> clock) {
  Environment env;
  env.Clock = std::move(clock);
  env.Seed = 42;
  env.InterfaceAddrs = []() -> util::errors::Result<std::vector<std::string>> {
    return std::vector<std::string>{};
  };
  env.Resolve = [](std::string_view host) -> util::errors::Result<std::vector<std::string>> {
    return util::errors::Error::New("lookup " + std::string(host) + ": no such host");
  };
  return env;
}

}  // namespace infrastructure::network::addressmanager::testsupport
