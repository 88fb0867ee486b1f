/*
 * Plain records that bundle block headers, and a block, with the GHOSTDAG data and DAA window
 * headers belonging to them. Copying one copies its vectors, while blocks and records held by
 * shared pointer stay shared.
 */
#pragma once

#include <memory>
#include <vector>

#include "domain/consensus/model/externalapi/block.h"
#include "domain/consensus/model/externalapi/blockheader.h"
#include "domain/consensus/model/externalapi/ghostdag.h"

namespace domain::consensus::model::externalapi {

// Per block level, a list of headers.
struct PruningPointProof {
  std::vector<std::vector<BlockHeaderPtr>> Headers;
};

struct TrustedDataDataDAAHeader {
  BlockHeaderPtr Header;
  BlockGHOSTDAGDataPtr GHOSTDAGData;
};

struct BlockWithTrustedData {
  std::shared_ptr<DomainBlock> Block;
  std::vector<std::shared_ptr<TrustedDataDataDAAHeader>> DAAWindow;
  std::vector<std::shared_ptr<BlockGHOSTDAGDataHashPair>> GHOSTDAGData;
};

}  // namespace domain::consensus::model::externalapi
