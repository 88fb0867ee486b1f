#pragma once

#include "infrastructure/logger/logger.h"

namespace domain {

// The domain's logger, tag "DOMN".
infrastructure::logger::Logger& log();

}  // namespace domain
