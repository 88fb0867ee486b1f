#include "domain/miningmanager/mempool/log.h"

namespace domain::miningmanager::mempool {

infrastructure::logger::Logger& Log() {
  static infrastructure::logger::Logger& log = infrastructure::logger::RegisterSubSystem("TXMP");
  return log;
}

}  // namespace domain::miningmanager::mempool
