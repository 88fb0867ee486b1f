#include "infrastructure/network/netadapter/server/grpcserver/log.h"

#include <atomic>
#include <memory>
#include <system_error>
#include <utility>

namespace infrastructure::network::netadapter::server::grpcserver {

infrastructure::logger::Logger& Log() {
  static infrastructure::logger::Logger& log = infrastructure::logger::RegisterSubSystem("TXMP");
  return log;
}

namespace {

std::atomic<std::shared_ptr<const util::panics::SpawnFunc>>& spawnSlot() {
  static std::atomic<std::shared_ptr<const util::panics::SpawnFunc>> slot{
      std::make_shared<const util::panics::SpawnFunc>(util::panics::TaskWrapperFunc(Log()))};
  return slot;
}

}  // namespace

util::panics::SpawnFunc Spawn() { return *spawnSlot().load(); }

util::errors::Result<void> TrySpawn(const std::string& name, std::function<void()> task) {
  try {
    Spawn()(name, std::move(task));
  } catch (const std::system_error& e) {
    return util::errors::Error::Newf("cannot start task %s: %s", name, e.what());
  }
  return util::errors::Ok();
}

void SetSpawnForTest(util::panics::SpawnFunc spawn) {
  if (!spawn) spawn = util::panics::TaskWrapperFunc(Log());
  spawnSlot().store(std::make_shared<const util::panics::SpawnFunc>(std::move(spawn)));
}

}  // namespace infrastructure::network::netadapter::server::grpcserver
