#pragma once

// The codec of stores whose value is one hash stored as its bare 32 bytes,
// keyed by block hash (finality points, merge depth roots).

#include <memory>

#include "domain/consensus/database/binaryserialization/binaryserialization.h"
#include "domain/consensus/datastructures/storeutil/staged_store.h"

namespace domain::consensus::datastructures::storeutil {

// `bucket` must outlive the codec.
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
