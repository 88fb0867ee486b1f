#pragma once
// The address book's logger (tag "ADXR").

#include "infrastructure/logger/logger.h"

namespace infrastructure::network::addressmanager {

infrastructure::logger::Logger& Log();

}  // namespace infrastructure::network::addressmanager
