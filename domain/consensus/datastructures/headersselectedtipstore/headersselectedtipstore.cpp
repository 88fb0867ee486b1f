#include "domain/consensus/datastructures/headersselectedtipstore/headersselectedtipstore.h"

#include <vector>

#include "domain/consensus/database/serialization/common.h"
#include "domain/consensus/datastructures/storeutil/staged_value.h"

namespace domain::consensus::datastructures::headersselectedtipstore {

namespace {

using model::DBReader;
using model::DomainHash;
using model::StagingArea;
using util::errors::Result;
namespace ser = database::serialization;

// Persisted name: the layout of every node database.
constexpr std::string_view keyName = "headers-selected-tip";

Result<std::vector<std::uint8_t>> serializeHeadersSelectedTip(const DomainHash& tip) {
  return storeutil::EncodeMessage(ser::DomainHashToDbHash(tip));
}

Result<DomainHash> deserializeHeadersSelectedTip(std::span<const std::uint8_t> bytes) {
  QEL_ASSIGN_OR_RETURN(auto message, storeutil::DecodeMessage<ser::pb::DbHash>(bytes, "hash"));
  return ser::DbHashToDomainHash(message);
}

class headerSelectedTipStore final : public model::HeaderSelectedTipStore {
 public:
  explicit headerSelectedTipStore(const model::DBBucket& prefixBucket)
      : tip_(prefixBucket.Key(storeutil::NameBytes(keyName)), serializeHeadersSelectedTip,
             deserializeHeadersSelectedTip) {}

  Result<bool> Has(DBReader& dbContext, StagingArea& stagingArea) override {
    return tip_.Has(dbContext, stagingArea);
  }

  Result<DomainHash> HeadersSelectedTip(DBReader& dbContext, StagingArea& stagingArea) override {
    return tip_.Get(dbContext, stagingArea);
  }

  bool IsStaged(StagingArea& stagingArea) override { return tip_.IsStaged(stagingArea); }

  void Stage(StagingArea& stagingArea, const DomainHash& selectedTip) override {
    tip_.Stage(stagingArea, selectedTip);
  }

 private:
  storeutil::StagedValue<DomainHash> tip_;
};

}  // namespace

std::unique_ptr<model::HeaderSelectedTipStore> New(const model::DBBucket& prefixBucket) {
  return std::make_unique<headerSelectedTipStore>(prefixBucket);
}

}  // namespace domain::consensus::datastructures::headersselectedtipstore
