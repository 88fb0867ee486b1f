#pragma once

#include <memory>

#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/parentsmanager.h"

namespace domain::consensus::processes::parentsmanager {

std::unique_ptr<model::ParentsManager> New(const model::externalapi::DomainHash& genesisHash,
                                           int maxBlockLevel);

}  // namespace domain::consensus::processes::parentsmanager
