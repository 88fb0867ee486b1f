#pragma once

// The two stored forms of a single hash value: a DbHash message (reindex
// root, UTXO diff children, pruning points, the headers selected tip) or its
// bare 32 bytes (finality points, merge depth roots, chain entries).

#include <cstdint>
#include <span>
#include <vector>

#include "domain/consensus/database/binaryserialization/binaryserialization.h"
#include "domain/consensus/database/serialization/common.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"

namespace domain::consensus::datastructures::storeutil {

inline Result<std::vector<std::uint8_t>> SerializeDbHash(const model::externalapi::DomainHash& h) {
  return EncodeMessage(database::serialization::DomainHashToDbHash(h));
}

inline Result<model::externalapi::DomainHash> DeserializeDbHash(
    std::span<const std::uint8_t> bytes) {
  QEL_ASSIGN_OR_RETURN(auto message,
                       DecodeMessage<database::serialization::pb::DbHash>(bytes, "hash"));
  return database::serialization::DbHashToDomainHash(message);
}

// Bare 32-byte hashes keyed by block hash. `bucket` must outlive the codec.
inline StoreCodec<model::externalapi::DomainHash, model::externalapi::DomainHash> RawHashCodec(
    const model::DBBucket& bucket) {
  using model::externalapi::DomainHash;
  return StoreCodec<DomainHash, DomainHash>{
      [&bucket](const DomainHash& h) { return HashAsKey(bucket, h); },
      [](const DomainHash& h) -> Result<std::vector<std::uint8_t>> {
        return database::binaryserialization::SerializeHash(h);
      },
      database::binaryserialization::DeserializeHash};
}

}  // namespace domain::consensus::datastructures::storeutil
