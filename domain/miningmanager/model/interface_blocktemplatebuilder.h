#pragma once

// The block template builder as the mining manager sees it: turns the
// mempool's block candidates into a block template on the current virtual,
// and rewrites a template for other coinbase data.

#include "domain/consensus/model/externalapi/blocktemplate.h"
#include "util/errors/errors.h"

namespace domain::miningmanager::model {

using consensus::model::externalapi::DomainBlockTemplate;
using consensus::model::externalapi::DomainCoinbaseData;

class BlockTemplateBuilder {
 public:
  template <typename T>
  using Result = util::errors::Result<T>;

  virtual ~BlockTemplateBuilder() = default;

  // A new template paying `coinbaseData`, with transactions drawn from the
  // mempool's candidates. Takes the mempool's and the consensus' locks one
  // after the other, never nested; the caller serialises builds (its
  // generator is not shared-safe). Fails with "We currently don't support
  // non native subnetworks" for a candidate of another subnetwork, and with
  // the consensus' error otherwise.
  virtual Result<DomainBlockTemplate> BuildBlockTemplate(
      const DomainCoinbaseData& coinbaseData) = 0;

  // Rewrites `blockTemplateToModify` in place for `newCoinbaseData`. The
  // caller must own the template and its block outright (a deep copy, as
  // Clone makes): the coinbase is edited where it lies. Takes no lock. On
  // error (the coinbase manager's, for a script longer than the network
  // allows) the template is left as it was.
  virtual Result<void> ModifyBlockTemplate(const DomainCoinbaseData& newCoinbaseData,
                                           DomainBlockTemplate& blockTemplateToModify) = 0;
};

}  // namespace domain::miningmanager::model
