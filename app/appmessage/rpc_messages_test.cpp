/*
 * Checks what the New functions promise: responses start without an error, arguments land in the
 * fields they name, and a response code follows its request code. The messages are built and read
 * in memory, with no server or network. A further test covers the texts of RejectReason.
 */
#include "app/appmessage/rpc_messages.h"

#include <gtest/gtest.h>

namespace app::appmessage {
namespace {

// Goes through the known reasons and then values outside them, for which String() has to return an
// empty string rather than fail.
TEST(RejectReasonTest, String) {
  struct Case {
    std::uint8_t value;
    const char* want;
  };
  // 3 is the first value past the known reasons and 255 the largest a uint8_t can hold, so both
  // ends of the unknown range are covered.
  const Case cases[] = {
      {0, "None"}, {1, "Block is invalid"}, {2, "Node is in IBD"}, {3, ""}, {255, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RejectReason(c.value).String(), c.want);
  EXPECT_EQ(RejectReasonIsInIBD.Value(), 2u);
}

TEST(RPCConstructorsTest, ResponsesStartWithoutError) {
// Pastes New and the class name into a call and adds the name to the failure text, since all
// expansions share one line. The semicolon belongs to the macro because the list puts none between
// its entries.
#define QEL_CHECK_NO_ERROR(type) EXPECT_FALSE(New##type()->Error.has_value()) << #type;
  QEL_ERROR_ONLY_RPC_MESSAGES(QEL_CHECK_NO_ERROR)
#undef QEL_CHECK_NO_ERROR
  auto submit = NewSubmitBlockResponseMessage();
  // The constructor takes no reason, so this pins the default that a successful submission relies
  // on.
  EXPECT_EQ(submit->RejectReason, RejectReasonNone);
  EXPECT_FALSE(submit->Error.has_value());
  EXPECT_FALSE(NewGetBlockResponseMessage()->Block.has_value());
  EXPECT_FALSE(NewGetBlockResponseMessage()->Error.has_value());
  EXPECT_FALSE(NewGetBlockDAGInfoResponseMessage()->Error.has_value());
  EXPECT_FALSE(NewGetBlocksResponseMessage()->Error.has_value());
  EXPECT_FALSE(NewGetCoinSupplyResponseMessage(1, 2)->Error.has_value());
  EXPECT_FALSE(NewGetInfoResponseMessage("id", 1, "v", true, false)->Error.has_value());
}

// Uses different values for neighbouring arguments where it can, so that a swap in a constructor
// shows up.
TEST(RPCConstructorsTest, SetTheirFields) {
  domain::consensus::model::externalapi::SyncInfo syncInfo;
  syncInfo.HeaderCount = 10;
  syncInfo.BlockCount = 7;
  // 7 and 10 differ on purpose: equal counts would hide a mix-up of blocks and headers.
  auto count = NewGetBlockCountResponseMessage(syncInfo);
  EXPECT_EQ(count->BlockCount, 7u);
  EXPECT_EQ(count->HeaderCount, 10u);

  RPCTransaction tx;
  tx.Payload = "ab";
  auto entry = NewGetMempoolEntryResponseMessage(5, tx, true);
  // ASSERT and not EXPECT, because the lines below dereference Entry and must not run if it is
  // empty.
  ASSERT_TRUE(entry->Entry.has_value());
  EXPECT_EQ(entry->Entry->Fee, 5u);
  EXPECT_EQ(entry->Entry->Transaction.Payload, "ab");
  EXPECT_TRUE(entry->Entry->IsOrphan);
  EXPECT_FALSE(entry->Error.has_value());

  auto info = NewGetInfoResponseMessage("p2p", 3, "0.0.1", true, false);
  EXPECT_EQ(info->P2PID, "p2p");
  EXPECT_EQ(info->MempoolSize, 3u);
  EXPECT_EQ(info->ServerVersion, "0.0.1");
  EXPECT_TRUE(info->IsUtxoIndexed);
  EXPECT_FALSE(info->IsSynced);
  EXPECT_EQ(info->Command(), CmdGetInfoResponseMessage);

  EXPECT_EQ(NewGetBalanceByAddressRequest("addr")->Address, "addr");
  EXPECT_EQ(NewGetBalanceByAddressResponse(9)->Balance, 9u);
  EXPECT_EQ(NewGetBalancesByAddressesRequest({"a", "b"})->Addresses.size(), 2u);
  // The inner braces build one entry from address and balance, the outer ones the list around it.
  EXPECT_EQ(NewGetBalancesByAddressesResponse({{"a", 1}})->Entries[0].Balance, 1u);

  auto headers = NewGetHeadersRequestMessage("start", 100, true);
  EXPECT_EQ(headers->StartHash, "start");
  EXPECT_EQ(headers->Limit, 100u);
  EXPECT_TRUE(headers->IsAscending);

  auto chain = NewVirtualSelectedParentChainChangedNotificationMessage(
      {"r"}, {"a1", "a2"}, {AcceptedTransactionIDs{"blk", {"t1"}}});
  EXPECT_EQ(chain->RemovedChainBlockHashes, std::vector<std::string>{"r"});
  EXPECT_EQ(chain->AddedChainBlockHashes.size(), 2u);
  EXPECT_EQ(chain->AcceptedTransactionIDs[0].AcceptingBlockHash, "blk");

  auto hashrate = NewEstimateNetworkHashesPerSecondRequestMessage("h", 1000);
  EXPECT_EQ(hashrate->WindowSize, 1000u);
  EXPECT_EQ(NewGetMempoolEntryRequestMessage("tx", true, false)->TxID, "tx");
  EXPECT_EQ(NewBanRequestMessage("1.2.3.4")->IP, "1.2.3.4");
}

// Takes pairs from both the hand-written classes and the macro lists. A code inserted between a
// request and its response would break the rule.
TEST(RPCConstructorsTest, AnswerCodeIsRequestCodePlusOne) {
  struct Case {
    MessageCommand request;
    MessageCommand response;
  };
  const Case cases[] = {
      {NewGetBlockRequestMessage("h", false)->Command(), NewGetBlockResponseMessage()->Command()},
      {NewGetInfoRequestMessage()->Command(),
       NewGetInfoResponseMessage("", 0, "", false, false)->Command()},
      {NewGetBalanceByAddressRequest("")->Command(), NewGetBalanceByAddressResponse(0)->Command()},
      {NewStopNotifyingPruningPointUTXOSetOverrideRequestMessage()->Command(),
       NewStopNotifyingPruningPointUTXOSetOverrideResponseMessage()->Command()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.response.Value(), c.request.Value() + 1);
}

}  // namespace
}  // namespace app::appmessage
