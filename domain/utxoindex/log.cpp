/*
 * Registers the index's logger on the first call and returns it thereafter.
 */
#include "domain/utxoindex/log.h"

namespace domain::utxoindex {

infrastructure::logger::Logger& Log() {
  static infrastructure::logger::Logger& log = infrastructure::logger::RegisterSubSystem("UTIN");
  return log;
}

}  // namespace domain::utxoindex
