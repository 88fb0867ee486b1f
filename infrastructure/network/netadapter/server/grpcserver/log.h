#pragma once
// The transport's logger (tag "TXMP") and the spawn function of its tasks.

#include "infrastructure/logger/logger.h"
#include "util/panics/panics.h"

namespace infrastructure::network::netadapter::server::grpcserver {

infrastructure::logger::Logger& Log();
const util::panics::SpawnFunc& Spawn();

}  // namespace infrastructure::network::netadapter::server::grpcserver
