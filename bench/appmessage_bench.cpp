// The cost of the P2P message forms: MsgTx.TxID converts to a domain
// transaction on every call, so it is set beside TransactionID of the same
// domain transaction (cache cleared each time); and a block of 1000
// transactions to messages and back beside a deep clone of the same block.

#include <benchmark/benchmark.h>

#include "app/appmessage/domain_converters.h"
#include "domain/consensus/utils/blockheader/blockheader.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"

namespace {

namespace appmessage = app::appmessage;
namespace consensushashing = domain::consensus::utils::consensushashing;
using domain::consensus::model::externalapi::DomainBlock;
using domain::consensus::model::externalapi::DomainHash;
using domain::consensus::model::externalapi::DomainTransaction;
using domain::consensus::model::externalapi::DomainTransactionID;
using domain::consensus::model::externalapi::DomainTransactionInput;
using domain::consensus::model::externalapi::HashArray;

DomainHash hashOf(std::uint8_t b) { return DomainHash(HashArray{b, 1, 2, 3}); }

DomainTransaction twoByTwo(std::uint8_t seed) {
  DomainTransaction tx;
  for (std::uint8_t i = 0; i < 2; ++i) {
    DomainTransactionInput in;
    in.PreviousOutpoint = {DomainTransactionID(hashOf(seed)), i};
    in.SignatureScript.assign(66, 0x41);
    in.SigOpCount = 1;
    tx.Inputs.push_back(in);
  }
  std::vector<std::uint8_t> p2pk(34, 0x20);
  tx.Outputs = {{1000, {p2pk, 0}}, {2000, {p2pk, 0}}};
  return tx;
}

DomainBlock blockOf(size_t transactions) {
  DomainBlock block;
  block.Header = domain::consensus::utils::blockheader::NewImmutableBlockHeader(
      1, {{hashOf(1), hashOf(2)}}, hashOf(3), hashOf(4), hashOf(5), 1700000000000, 0x1e7fffff, 7,
      100, 90, util::bigint::BigInt(1) << 100, hashOf(6));
  for (size_t i = 0; i < transactions; ++i) {
    block.Transactions.push_back(
        std::make_shared<DomainTransaction>(twoByTwo(static_cast<std::uint8_t>(i))));
  }
  return block;
}

void BM_MsgTxTxID(benchmark::State& state) {
  const appmessage::MsgTx msg = appmessage::DomainTransactionToMsgTx(twoByTwo(1));
  for (auto _ : state) benchmark::DoNotOptimize(msg.TxID());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsgTxTxID);

void BM_DomainTransactionIDBaseline(benchmark::State& state) {
  DomainTransaction tx = twoByTwo(1);
  for (auto _ : state) {
    tx.ID.Clear();
    benchmark::DoNotOptimize(consensushashing::TransactionID(tx));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DomainTransactionIDBaseline);

void BM_Block1000ToMessagesAndBack(benchmark::State& state) {
  const DomainBlock block = blockOf(1000);
  for (auto _ : state) {
    appmessage::MsgBlock msg = appmessage::DomainBlockToMsgBlock(block);
    DomainBlock back = appmessage::MsgBlockToDomainBlock(msg);
    benchmark::DoNotOptimize(back.Transactions.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Block1000ToMessagesAndBack);

// Two deep copies of the same block: what the round trip costs at least.
void BM_Block1000TwoClonesBaseline(benchmark::State& state) {
  const DomainBlock block = blockOf(1000);
  for (auto _ : state) {
    DomainBlock copy = block.Clone();
    DomainBlock again = copy.Clone();
    benchmark::DoNotOptimize(again.Transactions.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Block1000TwoClonesBaseline);

}  // namespace
