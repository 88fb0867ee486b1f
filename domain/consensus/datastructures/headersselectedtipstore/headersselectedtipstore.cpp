/*
 * Holds one persisted hash, the headers selected tip, as a single staged value under one key of
 * the given bucket. Stage puts a new tip into the staging area, where reads with that area see it
 * before the commit; staging again in the same area replaces it. Has tells whether there is a tip,
 * while reading an unset one gives a not-found error.
 */
#include "domain/consensus/datastructures/headersselectedtipstore/headersselectedtipstore.h"

#include <vector>

#include "domain/consensus/datastructures/storeutil/hash_codecs.h"
#include "domain/consensus/datastructures/storeutil/staged_value.h"

namespace domain::consensus::datastructures::headersselectedtipstore {

namespace {

using model::DBReader;
using model::DomainHash;
using model::StagingArea;
using util::errors::Result;

// Persisted name: the layout of every node database.
constexpr std::string_view keyName = "headers-selected-tip";

class headerSelectedTipStore final : public model::HeaderSelectedTipStore {
 public:
  // The hash goes through the DbHash codec, so its stored form is not the bare 32 bytes.
  explicit headerSelectedTipStore(const model::DBBucket& prefixBucket)
      : tip_(prefixBucket.Key(storeutil::NameBytes(keyName)), storeutil::SerializeDbHash,
             storeutil::DeserializeDbHash) {}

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
