/*
 * Builds sample messages from the bottom up: byte patterns made from a small seed become hashes
 * and IDs, these fill headers and transactions, and those fill blocks and whole messages. The
 * helpers keep no state between calls, so a failing round trip can be repeated with the same
 * seeds. Nearby seeds give different byte patterns, which lets a comparison notice two fields or
 * list entries that changed places. allP2PMessages ties the helpers together and returns named
 * messages that a test can loop over.
 */
#pragma once

// Realistic P2P messages for the conversion tests, the fuzz corpus and the
// benchmarks: every field set to a value that is not its wire default, so a
// field that one direction forgets shows in a round trip.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/appmessage/p2p_messages.h"

namespace infrastructure::network::netadapter::server::grpcserver::protowire::testfixture {

namespace appmessage = app::appmessage;
namespace externalapi = domain::consensus::model::externalapi;

// Fills the hash with consecutive bytes that start at seed and wrap after 255: seed 250 gives 250
// to 255, then 0, 1 and so on. Two different seeds differ at each byte position, so a mixed-up
// hash cannot match by accident.
inline externalapi::DomainHash hashOf(std::uint8_t seed) {
  externalapi::HashArray a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(seed + i);
  return externalapi::DomainHash(a);
}

// Built from the same bytes as hashOf(seed), so an ID and a hash of equal seed differ by type and
// not by content.
inline externalapi::DomainTransactionID txIDOf(std::uint8_t seed) {
  return externalapi::DomainTransactionID(hashOf(seed));
}

// Has its own loop because the array length is DomainSubnetworkIDSize, not the length of a hash.
inline externalapi::DomainSubnetworkID subnetworkOf(std::uint8_t seed) {
  std::array<std::uint8_t, externalapi::DomainSubnetworkIDSize> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return externalapi::DomainSubnetworkID(b);
}

// Hashes derived from seed + 0 to seed + 5 are parents and seed + 10 to seed + 13 are the single
// hash fields, so none of them coincide within one header.
inline appmessage::MsgBlockHeader header(std::uint8_t seed) {
  appmessage::MsgBlockHeader h;
  h.Version = 1;
  // Three parent levels of different widths.
  h.Parents = {
      externalapi::BlockLevelParents{hashOf(seed), hashOf(seed + 1)},
      externalapi::BlockLevelParents{hashOf(seed + 2)},
      externalapi::BlockLevelParents{hashOf(seed + 3), hashOf(seed + 4), hashOf(seed + 5)}};
  h.HashMerkleRoot = hashOf(seed + 10);
  h.AcceptedIDMerkleRoot = hashOf(seed + 11);
  h.UTXOCommitment = hashOf(seed + 12);
  // The odd 123 milliseconds would be lost if a conversion rounded to whole seconds.
  h.Timestamp = util::mstime::UnixMilliseconds(1700000000123);
  h.Bits = 0x1e7fffff;
  // The seed moves the nonce as well, so seed 1 gives 0x0123456789abcdf0. The value needs more
  // than 32 bits, which exposes a narrowing conversion.
  h.Nonce = 0x0123456789abcdefULL + seed;
  h.DAAScore = 123456;
  h.BlueScore = 123400;
  h.BlueWork = util::bigint::BigInt(0x1234567890ULL);
  h.PruningPoint = hashOf(seed + 13);
  return h;
}

// Both outputs and most scalars are fixed; the inputs, the subnetwork and the payload follow the
// seed. Passing 0 for inputs gives a transaction with an empty input list.
inline appmessage::MsgTx transaction(std::uint8_t seed, size_t inputs = 2) {
  appmessage::MsgTx tx;
  tx.Version = 1;
  for (size_t i = 0; i < inputs; ++i) {
    // Index i + 1 keeps the first outpoint index off zero. With seed 2 the two inputs spend index
    // 1 of txIDOf(2) and index 2 of txIDOf(3).
    tx.TxIn.push_back(
        appmessage::NewTxIn(appmessage::NewOutpoint(txIDOf(static_cast<std::uint8_t>(seed + i)),
                                                    static_cast<std::uint32_t>(i + 1)),
                            {0x41, 0x01, static_cast<std::uint8_t>(seed)}, 7 + i, 1));
  }
  // The two outputs differ in amount, script and script version, so a reversed or duplicated
  // output shows.
  tx.TxOut.push_back({5000, externalapi::ScriptPublicKey{{0x20, 0xaa, 0xac}, 2}});
  tx.TxOut.push_back({7000, externalapi::ScriptPublicKey{{0x76, 0xa9}, 1}});
  tx.LockTime = 99;
  tx.SubnetworkID = subnetworkOf(seed);
  tx.Gas = 21;
  tx.Payload = std::vector<std::uint8_t>{0xde, 0xad, seed};
  return tx;
}

// Transaction i uses seed + i, so block(1) holds transaction(1) and transaction(2) under
// header(1).
inline appmessage::MsgBlock block(std::uint8_t seed, size_t transactions = 2) {
  appmessage::MsgBlock b;
  b.Header = header(seed);
  for (size_t i = 0; i < transactions; ++i) {
    b.Transactions.push_back(transaction(static_cast<std::uint8_t>(seed + i)));
  }
  return b;
}

inline appmessage::BlockGHOSTDAGData ghostdagData(std::uint8_t seed) {
  appmessage::BlockGHOSTDAGData d;
  d.BlueScore = 77;
  d.BlueWork = util::bigint::BigInt(0xabcdefULL);
  d.SelectedParent = hashOf(seed);
  d.MergeSetBlues = {hashOf(seed + 1), hashOf(seed + 2)};
  d.MergeSetReds = {hashOf(seed + 3)};
  // The keys repeat the two hashes of MergeSetBlues. 255 is the largest value of an unsigned byte
  // and would turn into -1 in a signed one.
  d.BluesAnticoneSizes = {{hashOf(seed + 1), 3}, {hashOf(seed + 2), 255}};
  return d;
}

// The seed sets both the milliseconds and the last octet, so addresses in one list stay distinct.
inline appmessage::NetAddress netAddress(std::uint8_t seed) {
  return appmessage::NewNetAddressTimestamp(util::mstime::UnixMilliseconds(1700000000000 + seed),
                                            {127, 0, 0, seed}, 16111);
}

// Takes no seed: the ID is the fixed run of bytes 0xa0 to 0xaf.
inline appmessage::id::ID peerID() {
  std::array<std::uint8_t, 16> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xa0 + i);
  return appmessage::id::ID(b);
}

// The two variants differ in Address and SubnetworkID alone, so a difference in how they convert
// points at the optional fields.
inline std::shared_ptr<appmessage::MsgVersion> version(bool withOptionals) {
  auto m = std::make_shared<appmessage::MsgVersion>();
  m->ProtocolVersion = 5;
  m->Network = "qel-mainnet";
  m->Services = appmessage::DefaultServices;
  m->Timestamp = util::mstime::UnixMilliseconds(1700000000999);
  if (withOptionals) {
    m->Address = netAddress(9);
    m->SubnetworkID = subnetworkOf(3);
  }
  m->ID = peerID();
  m->UserAgent = "/veltad:0.1.0/";
  // True is chosen because false is what an unset bool reads as on the wire.
  m->DisableRelayTx = true;
  return m;
}

namespace internal {
// Returns a pointer to the concrete type, so the caller can still set fields before add turns it
// into a MessagePtr.
template <typename T, typename... Args>
std::shared_ptr<T> make(Args&&... args) {
  return std::make_shared<T>(std::forward<Args>(args)...);
}
}  // namespace internal

// One message per P2P member, with a name for test output; the version
// message twice (with and without its optional fields) and the chain block
// locator request twice (with and without its hashes).
inline std::vector<std::pair<std::string, appmessage::MessagePtr>> allP2PMessages() {
  using namespace appmessage;  // NOLINT: a fixture of many message types
  std::vector<std::pair<std::string, MessagePtr>> out;
  // Captures out by reference and appends, so the result keeps the order of the calls below.
  auto add = [&](std::string name, MessagePtr m) {
    out.emplace_back(std::move(name), std::move(m));
  };

  add("Addresses", NewMsgAddresses({netAddress(1), netAddress(2)}));
  add("Block", internal::make<MsgBlock>(block(1)));
  add("Transaction", internal::make<MsgTx>(transaction(2)));
  add("BlockLocator", NewMsgBlockLocator({hashOf(1), hashOf(2)}));
  add("RequestAddresses", NewMsgRequestAddresses(true, subnetworkOf(4)));
  add("RequestAddressesAll", NewMsgRequestAddresses(true, std::nullopt));
  add("RequestRelayBlocks", NewMsgRequestRelayBlocks({hashOf(3)}));
  add("RequestTransactions", NewMsgRequestTransactions({txIDOf(4), txIDOf(5)}));
  add("IbdBlock", NewMsgIBDBlock(block(2)));
  add("InvRelayBlock", NewMsgInvBlock(hashOf(6)));
  add("InvTransactions", NewMsgInvTransaction({txIDOf(7)}));
  add("Ping", NewMsgPing(42));
  add("Pong", NewMsgPong(43));
  add("Verack", NewMsgVerAck());
  add("Version", version(true));
  add("VersionWithoutOptionals", version(false));
  add("TransactionNotFound", NewMsgTransactionNotFound(txIDOf(8)));
  add("Reject", NewMsgReject("bad block"));
  add("PruningPointUtxoSetChunk",
      NewMsgPruningPointUTXOSetChunk(
          {{NewOutpoint(txIDOf(9), 3),
            UTXOEntry{1000, externalapi::ScriptPublicKey{{0x51}, 1}, 55, true}}}));
  add("RequestIBDBlocks", NewMsgRequestIBDBlocks({hashOf(10), hashOf(11)}));
  add("UnexpectedPruningPoint", NewMsgUnexpectedPruningPoint());
  {
    auto m = internal::make<MsgIBDBlockLocator>();
    m->TargetHash = hashOf(12);
    m->BlockLocatorHashes = {hashOf(13), hashOf(14)};
    add("IbdBlockLocator", m);
  }
  add("IbdBlockLocatorHighestHash", NewMsgIBDBlockLocatorHighestHash(hashOf(15)));
  add("RequestNextPruningPointUtxoSetChunk", NewMsgRequestNextPruningPointUTXOSetChunk());
  add("DonePruningPointUtxoSetChunks", NewMsgDonePruningPointUTXOSetChunks());
  add("IbdBlockLocatorHighestHashNotFound", NewMsgIBDBlockLocatorHighestHashNotFound());
  {
    auto m = internal::make<MsgBlockWithTrustedData>();
    m->Block = block(3);
    m->DAAScore = 31;
    // The window holds a whole block, here with one transaction to keep it small; MsgTrustedData
    // below pairs a header with its data instead.
    m->DAAWindow = {{block(4, 1), ghostdagData(20)}};
    m->GHOSTDAGData = {{hashOf(21), ghostdagData(22)}};
    add("BlockWithTrustedData", m);
  }
  add("DoneBlocksWithTrustedData", NewMsgDoneBlocksWithTrustedData());
  add("RequestPruningPointAndItsAnticone", NewMsgRequestPruningPointAndItsAnticone());
  add("BlockHeaders", NewBlockHeadersMessage({header(30), header(31)}));
  add("RequestNextHeaders", NewMsgRequestNextHeaders());
  add("DoneHeaders", NewMsgDoneHeaders());
  add("RequestPruningPointUTXOSet", NewMsgRequestPruningPointUTXOSet(hashOf(32)));
  add("RequestHeaders", NewMsgRequstHeaders(hashOf(33), hashOf(34)));
  add("RequestBlockLocator", NewMsgRequestBlockLocator(hashOf(35), 17));
  add("PruningPoints", NewMsgPruningPoints({header(36)}));
  add("RequestPruningPointProof", NewMsgRequestPruningPointProof());
  {
    // A proof with an empty level between two full ones.
    auto m = internal::make<MsgPruningPointProof>();
    m->Headers = {{header(37), header(38)}, {}, {header(39)}};
    add("PruningPointProof", m);
  }
  add("Ready", NewMsgReady());
  {
    auto m = internal::make<MsgBlockWithTrustedDataV4>();
    m->Block = block(5);
    // The lists differ in length and content, so swapping the two index fields shows. The leading
    // 0 checks that a default value inside a list survives.
    m->DAAWindowIndices = {0, 3, 5};
    m->GHOSTDAGDataIndices = {1, 2};
    add("BlockWithTrustedDataV4", m);
  }
  {
    auto m = internal::make<MsgTrustedData>();
    m->DAAWindow = {{header(40), ghostdagData(41)}};
    m->GHOSTDAGData = {{hashOf(42), ghostdagData(43)}};
    add("TrustedData", m);
  }
  add("RequestIBDChainBlockLocator", NewMsgIBDRequestChainBlockLocator(hashOf(44), hashOf(45)));
  add("RequestIBDChainBlockLocatorEmpty",
      NewMsgIBDRequestChainBlockLocator(std::nullopt, std::nullopt));
  add("IbdChainBlockLocator", NewMsgIBDChainBlockLocator({hashOf(46)}));
  add("RequestAnticone", NewMsgRequestAnticone(hashOf(47), hashOf(48)));
  add("RequestNextPruningPointAndItsAnticoneBlocks",
      NewMsgRequestNextPruningPointAndItsAnticoneBlocks());
  return out;
}

}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire::testfixture
