#pragma once

#include <memory>

#include "domain/consensus/model/headersselectedstores.h"

namespace domain::consensus::datastructures::headersselectedtipstore {

// The headers selected tip under "headers-selected-tip" of `prefixBucket`.
std::unique_ptr<model::HeaderSelectedTipStore> New(const model::DBBucket& prefixBucket);

}  // namespace domain::consensus::datastructures::headersselectedtipstore
