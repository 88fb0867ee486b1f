/*
 * Both objects are function-local statics built on first use; Spawn calls Log while building its
 * own, so the logger exists before the wrapper.
 */
#include "infrastructure/network/rpcclient/grpcclient/log.h"

namespace infrastructure::network::rpcclient::grpcclient {

infrastructure::logger::Logger& Log() {
  static infrastructure::logger::Logger& log = infrastructure::logger::RegisterSubSystem("RPCC");
  return log;
}

const util::panics::SpawnFunc& Spawn() {
  static const util::panics::SpawnFunc spawn = util::panics::TaskWrapperFunc(Log());
  return spawn;
}

}  // namespace infrastructure::network::rpcclient::grpcclient
