#pragma once

// Staged changes that are not a map of keys to values (a UTXO diff, a flag to
// raise): one `State` per staging area, created empty on first use, handed to
// the store's commit function when the area is committed. The commit function
// writes into the transaction and queues its cache updates on it, as every
// store does.

#include <functional>
#include <memory>

#include "domain/consensus/model/database.h"
#include "domain/consensus/model/staging_area.h"
#include "util/errors/errors.h"
#include "util/staging/staging.h"

namespace domain::consensus::datastructures::storeutil {

template <typename State>
class StagedState {
 public:
  using Committer = std::function<util::errors::Result<void>(model::DBTransaction&, const State&)>;

  explicit StagedState(Committer commit)
      : shardID_(util::staging::GenerateShardingID()), commit_(std::move(commit)) {}

  StagedState(const StagedState&) = delete;
  StagedState& operator=(const StagedState&) = delete;

  // The area's state, created empty when the area has none yet.
  State& Of(model::StagingArea& area) {
    return static_cast<stateShard&>(
               area.GetOrCreateShard(shardID_,
                                     [this] { return std::make_unique<stateShard>(this); }))
        .state;
  }

 private:
  struct stateShard : model::StagingShard {
    explicit stateShard(StagedState* s) : owner(s) {}
    util::errors::Result<void> Commit(model::DBTransaction& dbTx) override {
      return owner->commit_(dbTx, state);
    }
    StagedState* owner;
    State state{};
  };

  model::StagingShardID shardID_;
  Committer commit_;
};

}  // namespace domain::consensus::datastructures::storeutil
