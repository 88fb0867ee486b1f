#pragma once
// The net adapter's logger, tag "NTAR".

#include "infrastructure/logger/logger.h"

namespace infrastructure::network::netadapter {

infrastructure::logger::Logger& Log();

}  // namespace infrastructure::network::netadapter
