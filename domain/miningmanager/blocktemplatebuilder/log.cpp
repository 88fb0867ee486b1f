/*
 * Registers the "BLTB" subsystem on the first call to Log(); later calls return that same logger.
 */
#include "domain/miningmanager/blocktemplatebuilder/log.h"

namespace domain::miningmanager::blocktemplatebuilder {

infrastructure::logger::Logger& Log() {
  static infrastructure::logger::Logger& log = infrastructure::logger::RegisterSubSystem("BLTB");
  return log;
}

}  // namespace domain::miningmanager::blocktemplatebuilder
