#include "infrastructure/network/netadapter/server/grpcserver/log.h"

namespace infrastructure::network::netadapter::server::grpcserver {

infrastructure::logger::Logger& Log() {
  static infrastructure::logger::Logger& log = infrastructure::logger::RegisterSubSystem("TXMP");
  return log;
}

const util::panics::SpawnFunc& Spawn() {
  static const util::panics::SpawnFunc spawn = util::panics::TaskWrapperFunc(Log());
  return spawn;
}

}  // namespace infrastructure::network::netadapter::server::grpcserver
