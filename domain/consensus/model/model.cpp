/*
 * Builds the model's shared hash and error constants and the text form of an interval. Each
 * constant is a function-local static, made on the first call, so initialisers in other files can
 * use it in any order, and every caller gets a reference to the same object.
 */
#include "domain/consensus/model/model.h"

#include <fmt/format.h>

namespace domain::consensus::model {

namespace {
externalapi::HashArray filled(std::uint8_t value) {
  externalapi::HashArray a;
  a.fill(value);
  return a;
}
}  // namespace

std::string ReachabilityInterval::String() const { return fmt::format("[{},{}]", Start, End); }

const DomainHash& VirtualBlockHash() {
  static const DomainHash hash(filled(0xff));
  return hash;
}

const DomainHash& VirtualGenesisBlockHash() {
  static const DomainHash hash(filled(0xfe));
  return hash;
}

const util::errors::Error& ErrBlockNotInSelectedParentChain() {
  static const util::errors::Error err =
      util::errors::Error::New("Block is not in selected parent chain");
  return err;
}

const util::errors::Error& ErrReachedMaxTraversalAllowed() {
  static const util::errors::Error err = util::errors::Error::New(
      "Traversal searching for anticone passed the maxTraversalAllowed limit");
  return err;
}

}  // namespace domain::consensus::model
