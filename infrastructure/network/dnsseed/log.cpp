/*
 * Registers the subsystem logger once, on first use, and builds from it the one spawn function
 * that later calls share.
 */
#include "infrastructure/network/dnsseed/log.h"

namespace infrastructure::network::dnsseed {

infrastructure::logger::Logger& Log() {
  static infrastructure::logger::Logger& log = infrastructure::logger::RegisterSubSystem("CMGR");
  return log;
}

const util::panics::SpawnFunc& Spawn() {
  static const util::panics::SpawnFunc spawn = util::panics::TaskWrapperFunc(Log());
  return spawn;
}

}  // namespace infrastructure::network::dnsseed
