/*
 * Registers the application's log tag on first use and builds the spawn function over that logger.
 */
#include "app/log.h"

namespace app {

infrastructure::logger::Logger& Log() {
  static auto& log = infrastructure::logger::RegisterSubSystem("QELD");
  return log;
}

const util::panics::SpawnFunc& Spawn() {
  static const util::panics::SpawnFunc spawn = util::panics::TaskWrapperFunc(Log());
  return spawn;
}

}  // namespace app
