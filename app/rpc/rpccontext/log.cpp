/*
 * Registers the RPCS logger once, on first use, and builds from it the one spawn function that
 * callers share.
 */
#include "app/rpc/rpccontext/log.h"

namespace app::rpc::rpccontext {

infrastructure::logger::Logger& Log() {
  static infrastructure::logger::Logger& log = infrastructure::logger::RegisterSubSystem("RPCS");
  return log;
}

const util::panics::SpawnFunc& Spawn() {
  static const util::panics::SpawnFunc spawn = util::panics::TaskWrapperFunc(Log());
  return spawn;
}

}  // namespace app::rpc::rpccontext
