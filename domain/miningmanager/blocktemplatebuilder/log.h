#pragma once
// The block template builder's logger (tag "BLTB").

#include "infrastructure/logger/logger.h"

namespace domain::miningmanager::blocktemplatebuilder {

infrastructure::logger::Logger& Log();

}  // namespace domain::miningmanager::blocktemplatebuilder
