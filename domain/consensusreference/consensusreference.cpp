/*
 * Rejects a null slot at construction, so that Consensus() can load through the stored pointer
 * without testing it on each call.
 */
#include "domain/consensusreference/consensusreference.h"

#include "util/errors/errors.h"

namespace domain::consensusreference {

ConsensusReference::ConsensusReference(const ConsensusSlot* slot) : consensus_(slot) {
  QEL_CHECK(slot != nullptr, "ConsensusReference without a slot");
}

std::shared_ptr<consensus::model::externalapi::Consensus> ConsensusReference::Consensus() const {
  return consensus_->Load();
}

}  // namespace domain::consensusreference
