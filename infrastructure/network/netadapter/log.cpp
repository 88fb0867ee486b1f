/*
 * Registers the tag on the first Log call; later calls return the same logger.
 */
#include "infrastructure/network/netadapter/log.h"

namespace infrastructure::network::netadapter {

infrastructure::logger::Logger& Log() {
  static infrastructure::logger::Logger& log = infrastructure::logger::RegisterSubSystem("NTAR");
  return log;
}

}  // namespace infrastructure::network::netadapter
