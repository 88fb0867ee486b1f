/*
 * Registers the address book's logger once, on first use, and hands out that reference.
 */
#include "infrastructure/network/addressmanager/log.h"

namespace infrastructure::network::addressmanager {

infrastructure::logger::Logger& Log() {
  static infrastructure::logger::Logger& log = infrastructure::logger::RegisterSubSystem("ADXR");
  return log;
}

}  // namespace infrastructure::network::addressmanager
