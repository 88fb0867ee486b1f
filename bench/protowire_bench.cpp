// Raw protobuf cost of the wire envelope, with no conversion and no
// transport: serialise and parse of an envelope holding a relayed block of
// 1000 transactions, and of one holding an inventory of 131072 transaction
// IDs (the count limit). These are the floors that the wire converters and
// the gRPC transport are measured against; both directions read the same
// bytes, built once per benchmark. Beside them, the envelope conversion of
// the same envelopes: ToAppMessage of a freshly parsed envelope and
// FromAppMessage of the application message it gives.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "messages.pb.h"
#include "p2p.pb.h"

namespace {

std::string hashBytes(std::uint32_t seed) {
  std::string bytes(32, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((seed * 131 + i * 7) & 0xff);
  }
  return bytes;
}

// A two-input, two-output transaction of typical sizes: 66-byte signature
// scripts and 34-byte locking scripts.
void fillTransaction(::protowire::TransactionMessage& tx, std::uint32_t seed) {
  for (std::uint32_t i = 0; i < 2; ++i) {
    ::protowire::TransactionInput* in = tx.add_inputs();
    in->mutable_previousoutpoint()->mutable_transactionid()->set_bytes(hashBytes(seed));
    in->mutable_previousoutpoint()->set_index(i);
    in->set_signaturescript(std::string(66, '\x41'));
    in->set_sequence(0xffffffffffffffffULL);
    in->set_sigopcount(1);
  }
  for (std::uint64_t value : {std::uint64_t{1000}, std::uint64_t{2000}}) {
    ::protowire::TransactionOutput* out = tx.add_outputs();
    out->set_value(value);
    out->mutable_scriptpublickey()->set_script(std::string(34, '\x20'));
  }
  tx.mutable_subnetworkid()->set_bytes(std::string(20, '\0'));
}

::protowire::OxapadMessage blockEnvelope(std::uint32_t transactions) {
  ::protowire::OxapadMessage envelope;
  ::protowire::BlockMessage* block = envelope.mutable_block();
  ::protowire::BlockHeader* header = block->mutable_header();
  header->set_version(1);
  ::protowire::BlockLevelParents* parents = header->add_parents();
  parents->add_parenthashes()->set_bytes(hashBytes(1));
  parents->add_parenthashes()->set_bytes(hashBytes(2));
  header->mutable_hashmerkleroot()->set_bytes(hashBytes(3));
  header->mutable_acceptedidmerkleroot()->set_bytes(hashBytes(4));
  header->mutable_utxocommitment()->set_bytes(hashBytes(5));
  header->set_timestamp(1700000000000);
  header->set_bits(0x1e7fffff);
  header->set_nonce(7);
  header->set_daascore(100);
  header->set_bluework(std::string(13, '\x01'));
  header->mutable_pruningpoint()->set_bytes(hashBytes(6));
  header->set_bluescore(90);
  for (std::uint32_t i = 0; i < transactions; ++i) {
    fillTransaction(*block->add_transactions(), i);
  }
  return envelope;
}

::protowire::OxapadMessage inventoryEnvelope(std::uint32_t ids) {
  ::protowire::OxapadMessage envelope;
  ::protowire::InvTransactionsMessage* inv = envelope.mutable_invtransactions();
  for (std::uint32_t i = 0; i < ids; ++i) {
    inv->add_ids()->set_bytes(hashBytes(i));
  }
  return envelope;
}

void serialise(benchmark::State& state, const ::protowire::OxapadMessage& envelope) {
  std::string bytes;
  for (auto _ : state) {
    bytes.clear();
    if (!envelope.SerializeToString(&bytes)) {
      state.SkipWithError("serialise failed");
      break;
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}

// Each received message is decoded into a fresh envelope, as the receive
// loop does.
void parse(benchmark::State& state, const ::protowire::OxapadMessage& envelope) {
  const std::string bytes = envelope.SerializeAsString();
  for (auto _ : state) {
    ::protowire::OxapadMessage decoded;
    if (!decoded.ParseFromString(bytes)) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(decoded.payload_case());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}

void BM_ProtowireSerialiseBlock1000(benchmark::State& state) {
  serialise(state, blockEnvelope(1000));
}
BENCHMARK(BM_ProtowireSerialiseBlock1000);

void BM_ProtowireParseBlock1000(benchmark::State& state) { parse(state, blockEnvelope(1000)); }
BENCHMARK(BM_ProtowireParseBlock1000);

void BM_ProtowireSerialiseInventory131072(benchmark::State& state) {
  serialise(state, inventoryEnvelope(131072));
}
BENCHMARK(BM_ProtowireSerialiseInventory131072);

void BM_ProtowireParseInventory131072(benchmark::State& state) {
  parse(state, inventoryEnvelope(131072));
}
BENCHMARK(BM_ProtowireParseInventory131072);

namespace pw = infrastructure::network::netadapter::server::grpcserver::protowire;

// The application message is built anew from the same parsed envelope each
// time, as the receive loop does for each envelope it reads. Reusing the
// envelope holds only for P2P members, which the conversion reads without
// moving anything out; an RPC envelope must be parsed afresh each time.
void toAppMessage(benchmark::State& state, const ::protowire::OxapadMessage& envelope) {
  ::protowire::OxapadMessage decoded;
  if (!decoded.ParseFromString(envelope.SerializeAsString())) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    auto message = pw::ToAppMessage(&decoded);
    if (!message) {
      state.SkipWithError(message.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(message->get());
  }
}

void fromAppMessage(benchmark::State& state, const ::protowire::OxapadMessage& envelope) {
  ::protowire::OxapadMessage decoded;
  if (!decoded.ParseFromString(envelope.SerializeAsString())) {
    state.SkipWithError("parse failed");
    return;
  }
  auto message = pw::ToAppMessage(&decoded);
  if (!message) {
    state.SkipWithError(message.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto sent = pw::FromAppMessage(**message);
    if (!sent) {
      state.SkipWithError(sent.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(sent->get());
  }
}

void BM_ProtowireToAppMessageBlock1000(benchmark::State& state) {
  toAppMessage(state, blockEnvelope(1000));
}
BENCHMARK(BM_ProtowireToAppMessageBlock1000);

void BM_ProtowireFromAppMessageBlock1000(benchmark::State& state) {
  fromAppMessage(state, blockEnvelope(1000));
}
BENCHMARK(BM_ProtowireFromAppMessageBlock1000);

void BM_ProtowireToAppMessageInventory131072(benchmark::State& state) {
  toAppMessage(state, inventoryEnvelope(131072));
}
BENCHMARK(BM_ProtowireToAppMessageInventory131072);

void BM_ProtowireFromAppMessageInventory131072(benchmark::State& state) {
  fromAppMessage(state, inventoryEnvelope(131072));
}
BENCHMARK(BM_ProtowireFromAppMessageInventory131072);

}  // namespace
