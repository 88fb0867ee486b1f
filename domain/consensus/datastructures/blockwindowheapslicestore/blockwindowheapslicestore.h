#pragma once

#include <cstdint>
#include <memory>

#include "domain/consensus/model/windowstores.h"

namespace domain::consensus::datastructures::blockwindowheapslicestore {

// Memory only: committed slices live in a cache of `cacheSize` entries and
// nothing reaches the database.
std::unique_ptr<model::WindowHeapSliceStore> New(std::int64_t cacheSize, bool preallocate);

}  // namespace domain::consensus::datastructures::blockwindowheapslicestore
