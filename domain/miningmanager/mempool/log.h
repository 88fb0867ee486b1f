#pragma once
// The mempool's logger (tag "TXMP", shared with the transport).

#include "infrastructure/logger/logger.h"

namespace domain::miningmanager::mempool {

infrastructure::logger::Logger& Log();

}  // namespace domain::miningmanager::mempool
