#pragma once

// Fixed binary forms of values stored raw rather than as messages: a hash is
// its 32 bytes, a list of hashes their concatenation, a number 8 bytes
// little-endian. On disk: never change them.

#include <cstdint>
#include <span>
#include <vector>

#include "domain/consensus/model/externalapi/hash.h"
#include "util/errors/errors.h"

namespace domain::consensus::database::binaryserialization {

using model::externalapi::DomainHash;

std::vector<std::uint8_t> SerializeHash(const DomainHash& hash);
util::errors::Result<DomainHash> DeserializeHash(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> SerializeHashes(const std::vector<DomainHash>& hashes);
util::errors::Result<std::vector<DomainHash>> DeserializeHashes(
    std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> SerializeUint64(std::uint64_t value);
util::errors::Result<std::uint64_t> DeserializeUint64(std::span<const std::uint8_t> bytes);

}  // namespace domain::consensus::database::binaryserialization
