/*
 * Renders a subnetwork ID as text by hex-encoding its 20 raw bytes.
 */
#include "domain/consensus/model/externalapi/subnetworkid.h"

#include "util/hex/hex.h"

namespace domain::consensus::model::externalapi {

std::string DomainSubnetworkID::String() const { return util::hex::Encode(bytes_); }

}  // namespace domain::consensus::model::externalapi
