#pragma once

#include "infrastructure/logger/logger.h"

namespace domain::consensus::processes::consensusstatemanager {

// The manager's logger (tag BDAG), shared by the files of its operations.
infrastructure::logger::Logger& log();

}  // namespace domain::consensus::processes::consensusstatemanager
