/*
 * Builds the two signature caches on the heap, handing the caller sole ownership and the entry
 * bound to the shared template.
 */
#include "domain/consensus/utils/txscript/sigcache.h"

#include <memory>

namespace domain::consensus::utils::txscript {

std::unique_ptr<SigCache> NewSigCache(std::size_t maxEntries) {
  return std::make_unique<SigCache>(maxEntries);
}

std::unique_ptr<SigCacheECDSA> NewSigCacheECDSA(std::size_t maxEntries) {
  return std::make_unique<SigCacheECDSA>(maxEntries);
}

}  // namespace domain::consensus::utils::txscript
