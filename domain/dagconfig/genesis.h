#pragma once

// The genesis blocks of the four networks: one header and one coinbase
// transaction each. Everything here is consensus: a changed byte is a
// different network.

#include "domain/consensus/model/externalapi/block.h"
#include "domain/consensus/model/externalapi/hash.h"

namespace domain::dagconfig {

struct Genesis {
  consensus::model::externalapi::DomainBlock Block;
  // The block hash of the header.
  consensus::model::externalapi::DomainHash Hash;
};

// Each call builds the block afresh; the network parameters hold the copy
// that everything else reads.
Genesis MainnetGenesis();
Genesis TestnetGenesis();
Genesis SimnetGenesis();
Genesis DevnetGenesis();

}  // namespace domain::dagconfig
