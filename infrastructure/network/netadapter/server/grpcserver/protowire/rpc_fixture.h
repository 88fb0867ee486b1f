/*
 * Builds filled-in RPC messages from small integer seeds, with no clock and no random source, so a
 * failing conversion can be repeated exactly. Hash-like strings come from hexOf; rpcTransaction
 * uses them, rpcBlock and mempoolEntry embed those transactions, and allRPCMessages places these
 * parts in named messages. The builders share no state and can be called in any order. Many values
 * are filled by position in brace lists, so these lists depend on the member order of the message
 * structs.
 */
#pragma once

// Realistic RPC messages for the conversion tests, the fuzz corpus and the
// benchmarks: every field that is sent set to a value that is not its wire
// default, so a field that one direction forgets shows in a round trip.
// Responses that refuse a result beside an error carry only the result; the
// others, and the responses that carry only an error, carry an error too.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/appmessage/rpc_messages.h"

namespace infrastructure::network::netadapter::server::grpcserver::protowire::testfixture {

namespace appmessage = app::appmessage;

// `digits` lower-case hexadecimal digits that depend on `seed`.
inline std::string hexOf(std::uint32_t seed, size_t digits = 64) {
  // Only the low four bits of the sum choose a digit, so the text depends on seed modulo 16: seeds
  // 1 and 17 give the same string, while seeds with different remainders differ from the first
  // digit on. Keep this in mind when two hashes must be distinct.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(digits, '0');
  // The step of 7 is odd, so any 16 digits in a row use every hexadecimal digit once, and then the
  // pattern repeats. Seed 0 starts "18f6" and seed 1 starts "4b29". Overflow of the 32-bit product
  // is harmless because it leaves the low bits intact.
  for (size_t i = 0; i < digits; ++i) text[i] = kDigits[(seed * 131 + i * 7 + 1) & 0xf];
  return text;
}

// The flag governs two levels at once, the verbose data of each output and that of the transaction
// itself; with false both stay absent while everything else is filled as before.
inline appmessage::RPCTransaction rpcTransaction(std::uint32_t seed, bool verbose = true) {
  appmessage::RPCTransaction tx;
  tx.Version = 1;
  // Adding 1 to the counter keeps a zero, the wire default, out of the first input. With seed 3
  // the inputs hold hexOf(3) with 1 and hexOf(4) with 2, followed by 7 and 8, so swapped inputs
  // are noticed.
  for (std::uint32_t i = 0; i < 2; ++i) {
    // The input's verbose data is never sent, so it stays absent here.
    tx.Inputs.push_back({{hexOf(seed + i), i + 1}, hexOf(seed, 132), 7 + i, 1, std::nullopt});
  }
  // Two different amounts make a lost, repeated or reordered output visible.
  for (std::uint64_t amount : {std::uint64_t{5000}, std::uint64_t{7000}}) {
    appmessage::RPCTransactionOutput out{amount, {2, hexOf(seed + 9, 68)}, std::nullopt};
    if (verbose)
      out.VerboseData =
          appmessage::RPCTransactionOutputVerboseData{"pubkey", "qel:q" + hexOf(seed, 10)};
    tx.Outputs.push_back(std::move(out));
  }
  tx.LockTime = 99;
  tx.SubnetworkID = hexOf(seed, 40);
  tx.Gas = 21;
  tx.Payload = "dead" + hexOf(seed, 4);
  // The hashes here use seeds next to the transaction's own, so they differ from each other; they
  // are not computed from the transaction's content.
  if (verbose) {
    tx.VerboseData = appmessage::RPCTransactionVerboseData{hexOf(seed + 1), hexOf(seed + 2), 2036,
                                                           hexOf(seed + 3), 1700000000555};
  }
  return tx;
}

// The flag is handed on to each transaction, so a block is verbose throughout or not at all. Zero
// transactions gives an empty transaction list and, when verbose, an empty id list.
inline appmessage::RPCBlock rpcBlock(std::uint32_t seed, size_t transactions = 2,
                                     bool verbose = true) {
  appmessage::RPCBlock b;
  b.Header.Version = 1;
  // Two parent groups of unequal size, two hashes and then one, so flattening the nesting or
  // mixing up the groups changes the result.
  b.Header.Parents = {{{hexOf(seed), hexOf(seed + 1)}}, {{hexOf(seed + 2)}}};
  b.Header.HashMerkleRoot = hexOf(seed + 10);
  b.Header.AcceptedIDMerkleRoot = hexOf(seed + 11);
  b.Header.UTXOCommitment = hexOf(seed + 12);
  b.Header.Timestamp = 1700000000123;
  b.Header.Bits = 0x1e7fffff;
  // Larger than 32 bits can hold, so a narrowing conversion would lose the upper half; adding the
  // seed makes blocks differ here too.
  b.Header.Nonce = 0x0123456789abcdefULL + seed;
  b.Header.DAAScore = 123456;
  b.Header.BlueScore = 123400;
  b.Header.BlueWork = "1234567890";
  b.Header.PruningPoint = hexOf(seed + 13);
  for (size_t i = 0; i < transactions; ++i) {
    // Consecutive seeds keep neighbouring transactions apart: rpcBlock(1) holds rpcTransaction(1)
    // and rpcTransaction(2).
    b.Transactions.push_back(rpcTransaction(seed + static_cast<std::uint32_t>(i), verbose));
  }
  if (verbose) {
    std::vector<std::string> ids;
    // One id per transaction keeps the two lists equally long. The ids have their own seed range
    // and do not match the hashes in the transactions' verbose data.
    for (size_t i = 0; i < transactions; ++i)
      ids.push_back(hexOf(seed + 100 + static_cast<std::uint32_t>(i)));
    // 1.5 has an exact binary form, so it survives even a single-precision step and can be
    // compared for equality.
    b.VerboseData = appmessage::RPCBlockVerboseData{hexOf(seed + 20),
                                                    1.5,
                                                    hexOf(seed + 21),
                                                    std::move(ids),
                                                    true,
                                                    123400,
                                                    {hexOf(seed + 22)},
                                                    {hexOf(seed + 23)},
                                                    {hexOf(seed + 24)},
                                                    true};
  }
  return b;
}

// The seed is also used directly as a number, so pass a nonzero one to avoid a wire default.
// utxoEntry(30) carries 30 beside its hash and 1030 as the first value of the nested entry.
inline appmessage::UTXOsByAddressesEntry utxoEntry(std::uint32_t seed) {
  return {"qel:q" + hexOf(seed, 20),
          {hexOf(seed), seed},
          appmessage::RPCUTXOEntry{1000 + seed, {1, hexOf(seed, 68)}, 55, true}};
}

// The seed shifts the leading number as well as the transaction: mempoolEntry(26) starts with 326.
inline appmessage::MempoolEntry mempoolEntry(std::uint32_t seed) {
  return {300 + seed, rpcTransaction(seed), true};
}

// Only the leading string depends on the seed, so it alone tells two peers apart.
inline appmessage::GetConnectedPeerInfoMessage peerInfo(std::uint32_t seed) {
  return {hexOf(seed, 32), "127.0.0.1:16111", 17, true, 5, "/veltad:0.1.0/", 6, 90000, true};
}

inline appmessage::RPCError rpcError(const char* text = "something failed") {
  return appmessage::RPCError{text};
}

// One message per RPC member, named after the member, for test output.
inline std::vector<std::pair<std::string, appmessage::MessagePtr>> allRPCMessages() {
  using namespace appmessage;  // NOLINT: a fixture of many message types
  std::vector<std::pair<std::string, MessagePtr>> out;
  // Converts each concrete pointer to MessagePtr and appends it, so the order of the calls below
  // is the order of the list.
  auto add = [&](std::string name, MessagePtr m) {
    out.emplace_back(std::move(name), std::move(m));
  };
  // Taking the pointer as auto keeps its concrete type, which is needed to reach Error and lets a
  // caller set further fields on the returned pointer.
  auto withError = [](auto m) {
    m->Error = rpcError();
    return m;
  };

  // Members without fields.
#define QEL_ADD_FIELDLESS(type) add(#type, New##type());
  // The list macro applies its argument to each type. Stringizing gives the name and pasting gives
  // the New function, so a type put on this list or the error-only list below is covered here
  // without an edit, provided its New function can be called without arguments. Messages with
  // fields need their own add call.
  QEL_FIELDLESS_RPC_MESSAGES(QEL_ADD_FIELDLESS)
#undef QEL_ADD_FIELDLESS
  // Responses that carry only an error.
#define QEL_ADD_ERROR_ONLY(type) add(#type, withError(New##type()));
  QEL_ERROR_ONLY_RPC_MESSAGES(QEL_ADD_ERROR_ONLY)
#undef QEL_ADD_ERROR_ONLY

  // Requests with fields.
  add("SubmitBlockRequestMessage", NewSubmitBlockRequestMessage(rpcBlock(1), true));
  add("GetBlockTemplateRequestMessage", NewGetBlockTemplateRequestMessage("qel:qpay", "miner 1"));
  add("GetMempoolEntryRequestMessage", NewGetMempoolEntryRequestMessage(hexOf(2), true, true));
  add("AddPeerRequestMessage", NewAddPeerRequestMessage("10.0.0.1:16111", true));
  add("SubmitTransactionRequestMessage",
      NewSubmitTransactionRequestMessage(rpcTransaction(3), true));
  add("NotifyVirtualSelectedParentChainChangedRequestMessage",
      NewNotifyVirtualSelectedParentChainChangedRequestMessage(true));
  add("GetBlockRequestMessage", NewGetBlockRequestMessage(hexOf(4), true));
  add("GetSubnetworkRequestMessage", NewGetSubnetworkRequestMessage(hexOf(5, 40)));
  add("GetVirtualSelectedParentChainFromBlockRequestMessage",
      NewGetVirtualSelectedParentChainFromBlockRequestMessage(hexOf(6), true));
  add("GetBlocksRequestMessage", NewGetBlocksRequestMessage(hexOf(7), true, true));
  add("ResolveFinalityConflictRequestMessage", NewResolveFinalityConflictRequestMessage(hexOf(8)));
  add("GetMempoolEntriesRequestMessage", NewGetMempoolEntriesRequestMessage(true, true));
  add("GetHeadersRequestMessage", NewGetHeadersRequestMessage(hexOf(9), 50, true));
  add("NotifyUTXOsChangedRequestMessage",
      NewNotifyUTXOsChangedRequestMessage({"qel:qa", "qel:qb"}));
  add("GetUTXOsByAddressesRequestMessage", NewGetUTXOsByAddressesRequestMessage({"qel:qc"}));
  add("BanRequestMessage", NewBanRequestMessage("10.0.0.2"));
  add("UnbanRequestMessage", NewUnbanRequestMessage("10.0.0.3"));
  {
    auto m = std::make_shared<StopNotifyingUTXOsChangedRequestMessage>();
    m->Addresses = {"qel:qd"};
    add("StopNotifyingUTXOsChangedRequestMessage", m);
  }
  add("EstimateNetworkHashesPerSecondRequestMessage",
      NewEstimateNetworkHashesPerSecondRequestMessage(hexOf(10), 1000));
  add("GetBalanceByAddressRequestMessage", NewGetBalanceByAddressRequest("qel:qe"));
  add("GetBalancesByAddressesRequestMessage",
      NewGetBalancesByAddressesRequest({"qel:qf", "qel:qg"}));
  add("GetMempoolEntriesByAddressesRequestMessage",
      NewGetMempoolEntriesByAddressesRequestMessage({"qel:qh"}, true, true));

  // Responses with a result.
  add("GetCurrentNetworkResponseMessage", NewGetCurrentNetworkResponseMessage("qel-mainnet"));
  {
    // The error is set first and the reason afterwards, so this response carries both.
    auto m = withError(NewSubmitBlockResponseMessage());
    m->RejectReason = RejectReasonIsInIBD;
    add("SubmitBlockResponseMessage", m);
  }
  add("GetBlockTemplateResponseMessage",
      withError(NewGetBlockTemplateResponseMessage(rpcBlock(11), true)));
  // Two addresses in the first list and one in the second, so exchanging the lists shows in the
  // counts as well as the contents.
  add("GetPeerAddressesResponseMessage",
      NewGetPeerAddressesResponseMessage({{"10.0.0.4:16111"}, {"10.0.0.5:16111"}},
                                         {{"10.0.0.6:16111"}}));
  add("GetSelectedTipHashResponseMessage", NewGetSelectedTipHashResponseMessage(hexOf(12)));
  add("GetMempoolEntryResponseMessage",
      NewGetMempoolEntryResponseMessage(400, rpcTransaction(13), true));
  add("GetConnectedPeerInfoResponseMessage",
      NewGetConnectedPeerInfoResponseMessage({peerInfo(1), peerInfo(2)}));
  add("SubmitTransactionResponseMessage",
      withError(NewSubmitTransactionResponseMessage(hexOf(14))));
  {
    auto m = NewGetBlockResponseMessage();
    m->Block = rpcBlock(15);
    add("GetBlockResponseMessage", m);
  }
  {
    auto m = std::make_shared<GetSubnetworkResponseMessage>();
    m->GasLimit = 250000;
    add("GetSubnetworkResponseMessage", m);
  }
  // One hash in the first list and two in the second; the single entry in the third list is keyed
  // by hexOf(17), the first hash of the second list, and holds two ids.
  add("GetVirtualSelectedParentChainFromBlockResponseMessage",
      NewGetVirtualSelectedParentChainFromBlockResponseMessage(
          {hexOf(16)}, {hexOf(17), hexOf(18)}, {{hexOf(17), {hexOf(19), hexOf(20)}}}));
  {
    auto m = NewGetBlocksResponseMessage();
    m->BlockHashes = {hexOf(21), hexOf(22)};
    // The blocks hold two transactions and one, so a count carried over from one block to the next
    // would show. The hashes set above are independent of the blocks' own verbose hashes.
    m->Blocks = {rpcBlock(21), rpcBlock(22, 1)};
    add("GetBlocksResponseMessage", m);
  }
  {
    auto m = std::make_shared<GetBlockCountResponseMessage>();
    // The two counts differ on purpose of detection: equal numbers would hide an exchange of the
    // fields.
    m->BlockCount = 1000;
    m->HeaderCount = 1200;
    add("GetBlockCountResponseMessage", m);
  }
  {
    auto m = NewGetBlockDAGInfoResponseMessage();
    m->NetworkName = "qel-mainnet";
    m->BlockCount = 1000;
    m->HeaderCount = 1200;
    m->TipHashes = {hexOf(23), hexOf(24)};
    m->VirtualParentHashes = {hexOf(23)};
    // Unlike 1.5 in the block fixture, this has no exact binary form, so a detour through single
    // precision would alter it.
    m->Difficulty = 12345.678;
    m->PastMedianTime = 1700000000000;
    m->PruningPointHash = hexOf(25);
    m->VirtualDAAScore = 123456;
    add("GetBlockDAGInfoResponseMessage", m);
  }
  add("GetMempoolEntriesResponseMessage",
      NewGetMempoolEntriesResponseMessage({mempoolEntry(26), mempoolEntry(27)}));
  {
    auto m = std::make_shared<GetHeadersResponseMessage>();
    m->Headers = {hexOf(28), hexOf(29)};
    add("GetHeadersResponseMessage", m);
  }
  add("GetUTXOsByAddressesResponseMessage",
      NewGetUTXOsByAddressesResponseMessage({utxoEntry(30), utxoEntry(31)}));
  add("GetBalanceByAddressResponseMessage", NewGetBalanceByAddressResponse(5000));
  add("GetVirtualSelectedParentBlueScoreResponseMessage",
      NewGetVirtualSelectedParentBlueScoreResponseMessage(123400));
  add("GetInfoResponseMessage", NewGetInfoResponseMessage(hexOf(32, 32), 17, "0.1.0", true, true));
  add("EstimateNetworkHashesPerSecondResponseMessage",
      NewEstimateNetworkHashesPerSecondResponseMessage(987654321));
  add("GetBalancesByAddressesResponseMessage",
      NewGetBalancesByAddressesResponse({{"qel:qi", 10}, {"qel:qj", 20}}));
  // One entry in the first list and two in the second keep the two directions distinguishable
  // under the same address.
  add("GetMempoolEntriesByAddressesResponseMessage",
      NewGetMempoolEntriesByAddressesResponseMessage(
          {{"qel:qk", {mempoolEntry(33)}, {mempoolEntry(34), mempoolEntry(35)}}}));
  // 2900000000 exceeds 2147483647, the signed 32-bit maximum, so a conversion through such an
  // integer would not preserve it.
  add("GetCoinSupplyResponseMessage", withError(NewGetCoinSupplyResponseMessage(2900000000, 1000)));

  // Notifications with fields.
  add("BlockAddedNotificationMessage", NewBlockAddedNotificationMessage(rpcBlock(36)));
  // The entries are not kept in step with the hash lists: the second is keyed by hexOf(40), which
  // is in neither list.
  add("VirtualSelectedParentChainChangedNotificationMessage",
      NewVirtualSelectedParentChainChangedNotificationMessage(
          {hexOf(37)}, {hexOf(38)}, {{hexOf(38), {hexOf(39)}}, {hexOf(40), {hexOf(41)}}}));
  {
    auto m = std::make_shared<FinalityConflictNotificationMessage>();
    m->ViolatingBlockHash = hexOf(42);
    add("FinalityConflictNotificationMessage", m);
  }
  {
    auto m = std::make_shared<FinalityConflictResolvedNotificationMessage>();
    m->FinalityBlockHash = hexOf(43);
    add("FinalityConflictResolvedNotificationMessage", m);
  }
  {
    auto m = std::make_shared<UTXOsChangedNotificationMessage>();
    // Two entries added against one removed, with different seeds, so an exchange of the lists is
    // visible.
    m->Added = {utxoEntry(44), utxoEntry(45)};
    m->Removed = {utxoEntry(46)};
    add("UTXOsChangedNotificationMessage", m);
  }
  // One above the 123400 used in the response with the same kind of score, so the two messages can
  // be told apart by value.
  add("VirtualSelectedParentBlueScoreChangedNotificationMessage",
      NewVirtualSelectedParentBlueScoreChangedNotificationMessage(123401));
  add("VirtualDaaScoreChangedNotificationMessage",
      NewVirtualDaaScoreChangedNotificationMessage(123457));
  return out;
}

}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire::testfixture
