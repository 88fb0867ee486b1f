/*
 * Builds block templates from the mempool's candidates and adapts an already built one to another
 * miner without asking the consensus again. A build is a loop: fetch the candidates, group them,
 * draw a selection within the mass limit and hand it to the consensus; if that refuses some
 * transactions, they are removed from the mempool and the loop starts over, a bounded number of
 * times. Modifying works in place, replacing the coinbase's payload first and then renewing what
 * depends on it, down to the header. The generator keeps its state from one build to the next, so
 * builds must not overlap.
 */
#include "domain/miningmanager/blocktemplatebuilder/blocktemplatebuilder.h"

#include <algorithm>
#include <random>
#include <string>

#include "domain/consensus/model/externalapi/consensus.h"
#include "domain/consensus/processes/coinbasemanager/coinbasemanager.h"
#include "domain/consensus/ruleerrors/ruleerrors.h"
#include "domain/consensus/utils/merkle/merkle.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "domain/miningmanager/blocktemplatebuilder/log.h"
#include "domain/miningmanager/blocktemplatebuilder/selection.h"
#include "util/difficulty/difficulty.h"

namespace domain::miningmanager::blocktemplatebuilder {

namespace {

namespace subnetworks = consensus::utils::subnetworks;
using consensus::ruleerrors::ErrInvalidTransactionsInNewBlock;
using model::DomainBlockTemplate;
using model::DomainCoinbaseData;
using model::DomainTransaction;
using util::errors::Error;
using util::errors::Result;

// The target as 64 lower-case hexadecimal digits, zero-padded.
std::string targetHex(std::uint32_t bits) {
  std::string hex = util::difficulty::CompactToBig(bits).ToString(16);
  // A 56-digit number gets 8 zeros in front. The size check also keeps the unsigned 64 - size from
  // wrapping around for longer strings.
  if (hex.size() < 64) hex.insert(0, 64 - hex.size(), '0');
  return hex;
}

// Takes no lock of its own. BuildBlockTemplate advances the generator, while ModifyBlockTemplate
// uses only the length limit, the clock and the template it is given.
class blockTemplateBuilder final : public model::BlockTemplateBuilder {
 public:
  blockTemplateBuilder(consensusreference::ConsensusReference consensusReference,
                       std::shared_ptr<model::Mempool> mempool, std::uint64_t maxBlockMass,
                       std::uint8_t coinbasePayloadScriptPublicKeyMaxLength, Options options)
      : consensusReference_(consensusReference),
        mempool_(std::move(mempool)),
        blockMaxMass_(maxBlockMass),
        coinbasePayloadScriptPublicKeyMaxLength_(coinbasePayloadScriptPublicKeyMaxLength),
        generator_(options.generator ? std::move(options.generator) : NewFixedSeedGenerator()),
        clock_(options.clock ? std::move(options.clock) : util::mstime::SystemClock()) {
    // The member is checked and not the parameter, which has been moved from by now.
    QEL_CHECK(mempool_ != nullptr, "the block template builder needs a mempool");
  }

  Result<DomainBlockTemplate> BuildBlockTemplate(const DomainCoinbaseData& coinbaseData) override {
    for (int restarts = 0;; ++restarts) {
      // Fetched afresh in each round, so that a round after a refusal sees the mempool as the
      // removal left it.
      auto transactions = mempool_->BlockCandidateTransactions();
      for (const auto& tx : transactions) {
        // One such candidate fails the whole build instead of being skipped, and does so before
        // anything is drawn or the consensus is asked.
        if (!subnetworks::IsBuiltInOrNative(tx->SubnetworkID)) {
          return Error::New("We currently don't support non native subnetworks");
        }
      }
      // Grouped by subnetwork before the draw; the order inside a group is
      // left to the sort.
      std::sort(transactions.begin(), transactions.end(),
                [](const std::shared_ptr<DomainTransaction>& a,
                   const std::shared_ptr<DomainTransaction>& b) {
                  return subnetworks::Less(a->SubnetworkID, b->SubnetworkID);
                });
      Log().Debugf("Considering %d transactions for inclusion to new block", transactions.size());

      SelectedTransactions selected = SelectTransactions(transactions, blockMaxMass_, generator_);

      auto built =
          consensusReference_.Consensus()->BuildBlockTemplate(coinbaseData, selected.selectedTxs);
      if (!built.has_value()) {
        const auto* invalid = built.error().As<ErrInvalidTransactionsInNewBlock>();
        // Only a refusal that names transactions is worth another round; other errors go back as
        // they came, with the mempool untouched.
        if (invalid == nullptr) return built.error();
        Log().Criticalf(
            "consensusReference.Consensus().BuildBlock returned invalid txs in "
            "BuildBlockTemplate");
        // A failed removal is logged but does not end the loop. The next round may then pick the
        // same transactions and be refused again, which is what the bound below is for.
        auto removed = mempool_->RemoveInvalidTransactions(*invalid);
        if (!removed.has_value()) {
          Log().Criticalf("Error from mempool.RemoveTransactions: %s", removed.error().Verbose());
          Log().Criticalf("Error from mempool.RemoveInvalidTransactions: %s",
                          removed.error().Verbose());
        }
        // Tested after the removal, so the transactions refused last are taken out of the mempool
        // too. With a bound of 3, `restarts` runs from 0 to 3, giving at most four builds and four
        // removals. The caller gets the consensus's refusal, not the removal's error.
        if (restarts == kMaxRestartsAfterInvalidTransactions) return built.error();
        continue;
      }

      const auto& block = *built->Block;
      Log().Debugf(
          "Created new block template (%d transactions, %d in fees, %d mass, target difficulty "
          "%s)",
          block.Transactions.size(), selected.totalFees, selected.totalMass,
          targetHex(block.Header->Bits()));
      return built;
    }
  }

  // Changes the caller's template directly, so a caller that still needs the old one passes a
  // clone. The steps build on each other: the payload and output settle the coinbase, the coinbase
  // settles the merkle root, and the root goes into the new header.
  Result<void> ModifyBlockTemplate(const DomainCoinbaseData& newCoinbaseData,
                                   DomainBlockTemplate& blockTemplateToModify) override {
    auto& block = blockTemplateToModify.Block;
    if (block == nullptr || block->Transactions.empty() || block->Header == nullptr) {
      return Error::New("block template has no coinbase transaction");
    }
    DomainTransaction& coinbase = *block->Transactions.front();
    // Outputs.back() below needs at least one output; without a red reward the outputs are not
    // touched and may be empty.
    if (blockTemplateToModify.CoinbaseHasRedReward && coinbase.Outputs.empty()) {
      return Error::New("block template's coinbase has no red reward output");
    }
    // Everything that can fail is done before the template is touched.
    QEL_ASSIGN_OR_RETURN(auto payload, consensus::processes::coinbasemanager::ModifyCoinbasePayload(
                                           coinbase.Payload, newCoinbaseData,
                                           coinbasePayloadScriptPublicKeyMaxLength_));
    coinbase.Payload = std::move(payload);
    // The last output pays the red reward to the template's own miner.
    if (blockTemplateToModify.CoinbaseHasRedReward) {
      coinbase.Outputs.back().ScriptPublicKey = newCoinbaseData.ScriptPublicKey;
    }
    // A coinbase's ID covers the whole transaction; the copy still carries
    // the ID of the original.
    coinbase.ID.Clear();

    auto header = block->Header->ToMutable();
    // The root covers the coinbase, so it is computed only once payload, output script and ID are
    // settled; any earlier and it would commit to the old coinbase.
    header->SetHashMerkleRoot(
        consensus::utils::merkle::CalculateHashMerkleRoot(block->Transactions));
    // Never back in time: the consensus chose a time no earlier than the
    // past median time, and a slow clock must not undo that.
    const std::int64_t now = clock_->Now().UnixMilliseconds();
    // With a template time of 10000, a clock at 9000 leaves 10000 in place, and one at 12000 sets
    // 12000.
    if (now >= header->TimeInMilliseconds()) header->SetTimeInMilliseconds(now);
    block->Header = header->ToImmutable();

    // A new object replaces the pointer, so whoever shares the old coinbase data keeps seeing it
    // unchanged.
    blockTemplateToModify.CoinbaseData = std::make_shared<DomainCoinbaseData>(newCoinbaseData);
    return util::errors::Ok();
  }

 private:
  consensusreference::ConsensusReference consensusReference_;
  std::shared_ptr<model::Mempool> mempool_;
  const std::uint64_t blockMaxMass_;
  const std::uint8_t coinbasePayloadScriptPublicKeyMaxLength_;
  // Used only inside BuildBlockTemplate, which the caller serialises.
  UniformGenerator generator_;
  std::shared_ptr<const util::mstime::Clock> clock_;
};

}  // namespace

// The engine sits behind a shared pointer because a std::function may be copied: the copies then
// continue one common sequence instead of each repeating it.
UniformGenerator NewFixedSeedGenerator() {
  // 53 random bits scaled into [0, 1): every value exactly representable and
  // never 1, whatever the standard library's distributions do.
  auto engine = std::make_shared<std::mt19937_64>(1);
  // The shift leaves the top 53 of 64 bits. The largest value, 2^53 - 1, becomes 1 - 2^-53, still
  // below 1, and the smallest becomes 0.
  return [engine]() { return static_cast<double>((*engine)() >> 11) * 0x1.0p-53; };
}

std::unique_ptr<model::BlockTemplateBuilder> New(
    consensusreference::ConsensusReference consensusReference,
    std::shared_ptr<model::Mempool> mempool, std::uint64_t maxBlockMass,
    std::uint8_t coinbasePayloadScriptPublicKeyMaxLength, Options options) {
  return std::make_unique<blockTemplateBuilder>(
      consensusReference, std::move(mempool), maxBlockMass, coinbasePayloadScriptPublicKeyMaxLength,
      std::move(options));
}

}  // namespace domain::miningmanager::blocktemplatebuilder
