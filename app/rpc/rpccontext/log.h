#pragma once
// The RPC service's logger (tag "RPCS", shared by the manager, the context
// and the handlers) and its spawn function.

#include "infrastructure/logger/logger.h"
#include "util/panics/panics.h"

namespace app::rpc::rpccontext {

infrastructure::logger::Logger& Log();
const util::panics::SpawnFunc& Spawn();

}  // namespace app::rpc::rpccontext
