// A block submitted over RPC, 1000 two-input, two-output transactions in
// hexadecimal text: raw protobuf serialise and parse of the envelope that
// carries it, beside what the node does with the same bytes on receipt
// (parse, the record conversion, then RPCBlockToDomainBlock) and beside
// RPCBlockToDomainBlock alone. The text parsing is what the RPC form adds
// over the P2P one.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "app/appmessage/rpc_domain_converters.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/rpc_records.h"
#include "messages.pb.h"
#include "rpc.pb.h"

namespace {

namespace pw = infrastructure::network::netadapter::server::grpcserver::protowire;

// Builds 64 hexadecimal digits, the text of a 32-byte hash, without hashing anything. The mask
// keeps the low four bits as an index into the digits: seed 1 gives 131 & 15 = 3, then 138 & 15 =
// 10, then 145 & 15 = 1, so the text starts "3a1". Seeds that differ by a multiple of 16 give the
// same text.
std::string hashText(std::uint32_t seed) {
  std::string text(64, '0');
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size(); ++i) text[i] = kDigits[(seed * 131 + i * 7) & 0xf];
  return text;
}

::protowire::OxapadMessage submitBlockEnvelope(std::uint32_t transactions) {
  ::protowire::OxapadMessage envelope;
  ::protowire::RpcBlock* block = envelope.mutable_submitblockrequest()->mutable_block();
  ::protowire::RpcBlockHeader* header = block->mutable_header();
  header->set_version(1);
  ::protowire::RpcBlockLevelParents* parents = header->add_parents();
  // One level of parents with two hashes. Seeds 1 to 6 give the header six different texts.
  parents->add_parenthashes(hashText(1));
  parents->add_parenthashes(hashText(2));
  header->set_hashmerkleroot(hashText(3));
  header->set_acceptedidmerkleroot(hashText(4));
  header->set_utxocommitment(hashText(5));
  header->set_timestamp(1700000000000);
  header->set_bits(0x1e7fffff);
  header->set_nonce(42);
  header->set_daascore(1000);
  header->set_bluescore(900);
  header->set_bluework("123456789abcdef0");
  header->set_pruningpoint(hashText(6));
  for (std::uint32_t t = 0; t < transactions; ++t) {
    ::protowire::RpcTransaction* tx = block->add_transactions();
    for (std::uint32_t i = 0; i < 2; ++i) {
      ::protowire::RpcTransactionInput* in = tx->add_inputs();
      // Both inputs of a transaction name the same previous transaction and differ by index, 0 and
      // 1.
      in->mutable_previousoutpoint()->set_transactionid(hashText(t + 7));
      in->mutable_previousoutpoint()->set_index(i);
      // Script lengths are in text digits, two to a byte: 132 here is a script of 66 bytes, and
      // the 68 of each output below is one of 34. An odd length would not be whole bytes.
      in->set_signaturescript(std::string(132, 'a'));
      in->set_sequence(0xffffffffffffffffULL);
      in->set_sigopcount(1);
    }
    for (std::uint64_t value : {std::uint64_t{1000}, std::uint64_t{2000}}) {
      ::protowire::RpcTransactionOutput* out = tx->add_outputs();
      out->set_amount(value);
      out->mutable_scriptpublickey()->set_scriptpublickey(std::string(68, '2'));
    }
    // Forty digits, so 20 bytes once decoded.
    tx->set_subnetworkid(std::string(40, '0'));
  }
  return envelope;
}

void BM_RPCRawSerialiseSubmitBlock1000(benchmark::State& state) {
  // Built once before the loop, so the figure holds serialisation and not the filling of the
  // envelope.
  const auto envelope = submitBlockEnvelope(1000);
  std::string bytes;
  for (auto _ : state) {
    // Clearing keeps the string's storage in the usual library implementations, so later passes
    // mostly write into memory the first one obtained.
    bytes.clear();
    if (!envelope.SerializeToString(&bytes)) {
      state.SkipWithError("serialise failed");
      // SkipWithError does not leave a range-based benchmark loop by itself, so the break has to
      // follow it.
      break;
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  // The size is read after the loop because the string is empty until the first pass has filled
  // it; each pass writes the same envelope.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_RPCRawSerialiseSubmitBlock1000);

void BM_RPCRawParseSubmitBlock1000(benchmark::State& state) {
  const std::string bytes = submitBlockEnvelope(1000).SerializeAsString();
  // The message is declared inside the loop, so each pass also pays for allocating its 1000
  // transactions and for freeing them again.
  for (auto _ : state) {
    ::protowire::OxapadMessage decoded;
    if (!decoded.ParseFromString(bytes)) {
      state.SkipWithError("parse failed");
      break;
    }
    // Reading the payload case gives the parse a result that the compiler must keep.
    benchmark::DoNotOptimize(decoded.payload_case());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_RPCRawParseSubmitBlock1000);

// The same bytes parsed, converted to the RPC record and then to the domain
// block, as a submitted block is on receipt.
void BM_RPCParseAndRPCBlockToDomainBlock1000(benchmark::State& state) {
  const std::string bytes = submitBlockEnvelope(1000).SerializeAsString();
  for (auto _ : state) {
    ::protowire::OxapadMessage decoded;
    if (!decoded.ParseFromString(bytes)) {
      state.SkipWithError("parse failed");
      break;
    }
    // The conversion gets mutable access to the parsed block, so each pass hands it a newly
    // decoded message and none depends on what an earlier pass left behind.
    auto record = pw::toAppRPCBlock(decoded.mutable_submitblockrequest()->mutable_block());
    if (!record.has_value()) {
      state.SkipWithError(record.error().Message().c_str());
      break;
    }
    // Reached only with a valid record. The two conversions report errors separately, so the
    // message shown belongs to the stage that failed.
    auto block = app::appmessage::RPCBlockToDomainBlock(*record);
    if (!block.has_value()) {
      state.SkipWithError(block.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(block->Transactions.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_RPCParseAndRPCBlockToDomainBlock1000);

void BM_RPCBlockToDomainBlock1000(benchmark::State& state) {
  auto envelope = submitBlockEnvelope(1000);
  // Converted once, outside the timing. The record is const, so each pass below reads the same
  // input and only the step to the domain block is measured.
  const auto record = pw::toAppRPCBlock(envelope.mutable_submitblockrequest()->mutable_block());
  if (!record.has_value()) {
    state.SkipWithError(record.error().Message().c_str());
    // A plain return is enough here, since the benchmark loop has not started.
    return;
  }
  for (auto _ : state) {
    auto block = app::appmessage::RPCBlockToDomainBlock(*record);
    if (!block.has_value()) {
      state.SkipWithError(block.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(block->Transactions.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(envelope.ByteSizeLong()));
}
BENCHMARK(BM_RPCBlockToDomainBlock1000);

}  // namespace
