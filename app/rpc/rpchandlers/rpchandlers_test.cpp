// The block, DAG, mining, UTXO index and subscription commands of an
// in-process node over real loopback gRPC, as programs use them, with the
// blocks mined through the node's own templates; and what a hostile client
// can send them.

#include "app/rpc/rpchandlers/rpchandlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/appmessage/rpc_domain_converters.h"
#include "app/appmessage/rpc_messages.h"
#include "app/protocol/testsupport/testsupport.h"
#include "app/rpc/testsupport/testsupport.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/pow/pow.h"
#include "domain/consensus/utils/txscript/standard.h"
#include "domain/consensusreference/testfixtures/fake_consensus.h"
#include "domain/domain.h"
#include "infrastructure/network/netadapter/id/id.h"
#include "infrastructure/network/rpcclient/grpcclient/grpcclient.h"
#include "infrastructure/network/rpcclient/rpcclient.h"
#include "util/address.h"
#include "util/testutil/result_matchers.h"

namespace app::rpc::rpchandlers {
namespace {

namespace am = app::appmessage;
namespace externalapi = domain::consensus::model::externalapi;
using app::protocol::testsupport::Eventually;
using app::protocol::testsupport::WaitForLogLine;
using infrastructure::network::rpcclient::RPCClient;
using infrastructure::network::rpcclient::grpcclient::GRPCClient;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::Node;
using testsupport::NodeOptions;
using util::testutil::IsOk;

// The messages in these checks read error() only when the result holds no value, because a
// successful result has no error to read. The timeout is set before the client is handed out, so
// calls made through it do not wait on a stuck node without end.
std::shared_ptr<RPCClient> clientOf(Node& node) {
  auto client = RPCClient::NewRPCClient(node.RPCAddress());
  QEL_CHECK(client.has_value(), "cannot connect to the node: %s",
            client ? std::string() : client.error().Message());
  (*client)->SetTimeout(std::chrono::seconds(20));
  return *client;
}

// The node's answer text inside the client's error.
std::string nodeError(const util::errors::Error& err) {
  // The client appends this suffix to what the node said, so "not implemented: rpc error" comes
  // back as "not implemented". Text without the suffix is returned whole, which lets tests compare
  // against the node's exact wording in both cases.
  const std::string suffix = ": rpc error";
  const auto& text = err.Message();
  return text.ends_with(suffix) ? text.substr(0, text.size() - suffix.size()) : text;
}

// A simnet address of a key made of `seed` bytes (nothing here spends it).
std::string addressOf(std::uint8_t seed, util::Bech32Prefix prefix = util::Bech32PrefixOlvexSim) {
  // The key is the seed repeated 32 times, so the same seed and prefix give the same address on
  // each call. Tests rely on this when they write addressOf(1) again instead of keeping the
  // string, and they use different seeds for different owners.
  std::vector<std::uint8_t> key(32, seed);
  auto address = util::NewAddressPublicKey(key, prefix);
  QEL_CHECK(address.has_value(), "no address");
  return (*address)->String();
}

// Tries nonces upwards from 1 and stops at the first whose proof-of-work result equals `passing`,
// so false yields a block that misses its target. The search is deterministic: calling it twice on
// one block gives the same nonce and the same hash, which later tests use to name a block they
// submitted earlier. There is no upper bound, so it needs a target easy enough to hit, yet not so
// easy that no nonce misses.
externalapi::DomainBlock withNonce(const externalapi::DomainBlock& block, bool passing) {
  auto header = block.Header->ToMutable();
  for (std::uint64_t nonce = 1;; nonce++) {
    header->SetNonce(nonce);
    // The state is built from the header after the nonce is set, so it has to be rebuilt in each
    // round for the check to see the new nonce.
    auto state = domain::consensus::utils::pow::NewState(*header);
    if (state.CheckProofOfWork() == passing) break;
  }
  // The transactions are carried over unchanged and just the header is replaced, so the merkle
  // root in the header still matches them.
  externalapi::DomainBlock out = block;
  out.Header = header->ToImmutable();
  return out;
}

externalapi::DomainHash hashOf(const externalapi::DomainBlock& block) {
  return domain::consensus::utils::consensushashing::BlockHash(block);
}

// Mines over the node's templates as a miner does.
struct miner {
  // Held by reference, so the client must outlive the miner. Tests create the client first and
  // keep its shared pointer for the whole test.
  RPCClient& client;
  std::string pay;

  externalapi::DomainBlock Template(const std::string& payTo = "") {
    // An empty payTo falls back to the miner's own address, so Mine(8) pays `pay` while Mine(4, b)
    // pays b without changing the default.
    auto response = client.GetBlockTemplate(payTo.empty() ? pay : payTo, "");
    QEL_CHECK(response.has_value() && (*response)->Block, "no template: %s",
              response ? std::string() : response.error().Message());
    auto block = am::RPCBlockToDomainBlock(*(*response)->Block);
    QEL_CHECK(block.has_value(), "unreadable template");
    return *block;
  }
  externalapi::DomainHash Submit(const externalapi::DomainBlock& block) {
    // Templates are not solved yet. The hash returned below is that of the solved block, since
    // changing the nonce changes the header and with it the hash; the template's own hash would
    // match nothing the node stores.
    const auto solved = withNonce(block, true);
    auto [reason, submitted] = client.SubmitBlock(solved);
    QEL_CHECK(submitted.has_value(), "block refused (%s): %s", reason.String(),
              submitted ? std::string() : submitted.error().Message());
    return hashOf(solved);
  }
  // Each template is fetched after the previous block was submitted, so every block builds on the
  // one before and the result is a chain, oldest first. Asking for all templates up front would
  // give siblings instead. A refused block stops the run through the check in Submit.
  std::vector<externalapi::DomainHash> Mine(int n, const std::string& payTo = "") {
    std::vector<externalapi::DomainHash> mined;
    for (int i = 0; i < n; i++) mined.push_back(Submit(Template(payTo)));
    return mined;
  }
};

// An unchecked downcast: naming the wrong Response is undefined behaviour, not a failed cast.
// Callers must know the type first, from the message's command or from the request they sent. The
// reference points into the message, so the message pointer has to be kept alive while it is used.
template <typename Response>
const Response& as(const am::MessagePtr& message) {
  return static_cast<const Response&>(*message);
}

// The error text a raw request is answered with; empty on success.
template <typename Response>
std::string answerError(GRPCClient& stream, const am::Message& request) {
  auto answered = stream.PostAppMessage(request);
  QEL_CHECK(answered.has_value(), "no answer: %s",
            answered ? std::string() : answered.error().Message());
  // A default-constructed Response supplies the expected command number. Comparing it with the
  // answer's is what makes the downcast below valid.
  QEL_CHECK((*answered)->Command() == Response().Command(), "answered %s",
            (*answered)->Command().String());
  const auto& error = as<Response>(*answered).Error;
  return error ? error->Message : std::string();
}

// Mines a plain chain and asks each block and DAG query about it. As every block has a single
// parent, the expected values follow from the position in `mined`: mined[i] has blue score i + 1,
// with the genesis at 0.
TEST(BlockQueries, AMinedChainThroughEveryQuery) {
  Node node;
  const auto& params = node.Params();
  auto client = clientOf(node);
  miner m{*client, addressOf(1)};
  // Sixty blocks are enough to need more than one page of GetBlocks, which the paging part below
  // depends on.
  const auto mined = m.Mine(60);

  auto count = client->GetBlockCount();
  ASSERT_THAT(count, IsOk());
  // The genesis counts.
  EXPECT_EQ((*count)->BlockCount, 61u);
  EXPECT_EQ((*count)->HeaderCount, 61u);

  auto dag = client->GetBlockDAGInfo();
  ASSERT_THAT(dag, IsOk());
  EXPECT_EQ((*dag)->NetworkName, "velta-simnet");
  EXPECT_EQ((*dag)->BlockCount, 61u);
  // On a chain the last block is the sole tip and so the sole parent of the virtual.
  EXPECT_EQ((*dag)->TipHashes, std::vector{mined.back().String()});
  EXPECT_EQ((*dag)->VirtualParentHashes, std::vector{mined.back().String()});
  // The chain is still too short to have moved the pruning point away from the genesis.
  EXPECT_EQ((*dag)->PruningPointHash, params.GenesisHash.String());
  EXPECT_EQ((*dag)->VirtualDAAScore, 60u);
  EXPECT_EQ((*dag)->Difficulty, 1.0);
  EXPECT_GT((*dag)->PastMedianTime, 0);

  auto tip = client->GetSelectedTipHash();
  ASSERT_THAT(tip, IsOk());
  EXPECT_EQ((*tip)->SelectedTipHash, mined.back().String());
  auto blueScore = client->GetVirtualSelectedParentBlueScore();
  ASSERT_THAT(blueScore, IsOk());
  EXPECT_EQ((*blueScore)->BlueScore, 60u);

  // With and without its transactions, the block lists their IDs.
  for (const bool withTransactions : {true, false}) {
    SCOPED_TRACE(withTransactions);
    // Index 10 is the eleventh mined block, which gives the blue score of 11 checked below, with
    // mined[9] as its parent and mined[11] as its one child.
    auto block = client->GetBlock(mined[10].String(), withTransactions);
    ASSERT_THAT(block, IsOk());
    ASSERT_TRUE((*block)->Block && (*block)->Block->VerboseData);
    const auto& verbose = *(*block)->Block->VerboseData;
    EXPECT_EQ(verbose.Hash, mined[10].String());
    EXPECT_EQ(verbose.SelectedParentHash, mined[9].String());
    EXPECT_EQ(verbose.ChildrenHashes, std::vector{mined[11].String()});
    EXPECT_TRUE(verbose.IsChainBlock);
    EXPECT_FALSE(verbose.IsHeaderOnly);
    EXPECT_EQ(verbose.BlueScore, 11u);
    ASSERT_EQ(verbose.TransactionIDs.size(), 1u);
    // Leaving the transactions out empties this list, but the IDs in the verbose data stay, so a
    // caller can still learn which transactions the block has.
    EXPECT_EQ((*block)->Block->Transactions.size(), withTransactions ? 1u : 0u);
    if (withTransactions) {
      ASSERT_TRUE((*block)->Block->Transactions[0].VerboseData);
      EXPECT_EQ((*block)->Block->Transactions[0].VerboseData->TransactionID,
                verbose.TransactionIDs[0]);
      EXPECT_EQ((*block)->Block->Transactions[0].VerboseData->BlockHash, mined[10].String());
    }
  }

  // Pages of the merge set limit + 1 from the genesis: the low hash first,
  // the anticone of the selected tip (empty on a chain) only on the last.
  std::vector<std::string> all;
  std::string low;
  int pages = 0;
  for (;;) {
    // The first request carries an empty low hash, which starts at the genesis. Later ones carry
    // the last hash of the page before.
    auto page = client->GetBlocks(low, true, false);
    ASSERT_THAT(page, IsOk());
    const auto& hashes = (*page)->BlockHashes;
    ASSERT_FALSE(hashes.empty());
    EXPECT_EQ(hashes.front(), low.empty() ? params.GenesisHash.String() : low);
    // Blocks and hashes are parallel lists, so the last entry of one must describe the last entry
    // of the other.
    ASSERT_EQ((*page)->Blocks.size(), hashes.size());
    EXPECT_EQ((*page)->Blocks.back().VerboseData->Hash, hashes.back());
    EXPECT_TRUE((*page)->Blocks.back().Transactions.empty());
    // The low hash, at most the limit + 1 of merge sets, the highest chain
    // block reached.
    EXPECT_LE(hashes.size(), params.MergeSetSizeLimit + 3);
    // A page begins with its low hash, and that was the last hash of the previous page. Skipping
    // the first entry on every page but the first keeps it from being collected twice; otherwise
    // two pages of this chain would give 62 entries, not 61.
    all.insert(all.end(), hashes.begin() + (pages == 0 ? 0 : 1), hashes.end());
    pages++;
    // The page count is a stop for the case where paging never reaches the last mined block. The
    // test then fails on the count below instead of looping for ever.
    if (hashes.back() == mined.back().String() || pages > 5) break;
    low = hashes.back();
  }
  EXPECT_EQ(pages, 2);
  ASSERT_EQ(all.size(), 61u);
  EXPECT_EQ(all.front(), params.GenesisHash.String());
  // The genesis sits at index 0, which shifts each mined block by one: mined[0] is at all[1], and
  // mined[59] at all[60].
  for (std::size_t i = 0; i < mined.size(); i++) EXPECT_EQ(all[i + 1], mined[i].String());

  auto chain = client->GetVirtualSelectedParentChainFromBlock(params.GenesisHash.String(), true);
  ASSERT_THAT(chain, IsOk());
  EXPECT_TRUE((*chain)->RemovedChainBlockHashes.empty());
  // The start block is not among the added ones, so starting at the genesis gives 60 hashes, where
  // GetBlocks gives 61 for the same chain. The acceptance list runs parallel to it, with one entry
  // for each added block.
  ASSERT_EQ((*chain)->AddedChainBlockHashes.size(), 60u);
  EXPECT_EQ((*chain)->AddedChainBlockHashes.back(), mined.back().String());
  ASSERT_EQ((*chain)->AcceptedTransactionIDs.size(), 60u);
  EXPECT_EQ((*chain)->AcceptedTransactionIDs[0].AcceptingBlockHash, mined[0].String());

  // The window is far wider than the 61 blocks there are, and the request is still answered: a
  // short chain alone is no reason for refusal.
  EXPECT_THAT(client->EstimateNetworkHashesPerSecond("", 1000), IsOk());
  (void)client->Close();
}

// Sends each bad request as a raw message and compares the start of the answer's error text.
// Prefixes are used because several texts go on with a lower layer's reason, which is not pinned
// here.
TEST(BlockQueries, BadRequestsAreAnsweredWithTheirReason) {
  Node node;
  const auto& params = node.Params();
  auto client = clientOf(node);
  miner m{*client, addressOf(1)};
  m.Mine(3);
  auto stream = GRPCClient::Connect(node.RPCAddress());
  ASSERT_THAT(stream, IsOk());
  auto& s = **stream;
  // Well-formed as a hash, with 64 hex digits, but belonging to no block. It gets past the parsing
  // and reaches the lookup, which the short and non-hex strings do not.
  const std::string unknown(64, 'a');
  const std::string pruningDepth = std::to_string(params.PruningDepth());

  struct row {
    std::string name;
    am::MessagePtr request;
    std::string error;  // a prefix of the answer
  };
  // Some rows break two rules at once to fix the order of the checks. The first hash rate row has
  // a bad start and a huge window, and the start must be reported. The GetBlocks row with
  // transactions but no blocks also has an unknown low hash, and the flags must be reported. The
  // window 0 row shows that a request without a start hash is reported with 64 f digits in its
  // place.
  const std::vector<row> rows = {
      {"GetBlock short hash", am::NewGetBlockRequestMessage("abc", true),
       "Hash could not be parsed: "},
      {"GetBlock not hex", am::NewGetBlockRequestMessage(std::string(64, 'z'), true),
       "Hash could not be parsed: "},
      {"GetBlock unknown", am::NewGetBlockRequestMessage(unknown, false),
       "Block " + unknown + " not found"},
      {"GetBlocks transactions without blocks",
       am::NewGetBlocksRequestMessage(unknown, false, true),
       "If includeTransactions is set, then includeBlockVerboseData must be set as well"},
      {"GetBlocks bad low hash", am::NewGetBlocksRequestMessage("xyz", false, false),
       "Could not decode lowHash xyz: "},
      {"GetBlocks unknown low hash", am::NewGetBlocksRequestMessage(unknown, false, false),
       "Could not find lowHash " + unknown},
      {"chain bad start", am::NewGetVirtualSelectedParentChainFromBlockRequestMessage("00", false),
       "Could not parse startHash: "},
      {"chain unknown start",
       am::NewGetVirtualSelectedParentChainFromBlockRequestMessage(unknown, false),
       "Could not build virtual selected parent chain from " + unknown + ": "},
      {"hash rate bad start before window",
       am::NewEstimateNetworkHashesPerSecondRequestMessage("nothex", 4000000000u),
       "StartHash 'nothex' is not a valid block hash"},
      {"hash rate window over pruning depth",
       am::NewEstimateNetworkHashesPerSecondRequestMessage(
           "", static_cast<std::uint32_t>(params.PruningDepth() + 1)),
       "Requested window size " + std::to_string(params.PruningDepth() + 1) +
           " is larger than pruning point depth " + pruningDepth},
      {"hash rate window 0", am::NewEstimateNetworkHashesPerSecondRequestMessage("", 0),
       "could not resolve network hashes per second for startHash " + std::string(64, 'f') +
           " and window size 0: "},
      {"GetHeaders", am::NewGetHeadersRequestMessage(unknown, 5, true), "not implemented"},
      {"GetSubnetwork", am::NewGetSubnetworkRequestMessage("00"), "not implemented"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto answered = s.PostAppMessage(*r.request);
    ASSERT_THAT(answered, IsOk());
    // A response's command number is one above its request's. This has to hold before the switch,
    // whose cases are chosen by the request's number but cast the answer.
    ASSERT_EQ((*answered)->Command().Value(), r.request->Command().Value() + 1);
    std::string error;
    // Each case names the response type to read Error from. A row whose command has no case leaves
    // `error` empty and fails the prefix match, so a row for another command needs a case here
    // too.
    switch (r.request->Command().Value()) {
      case 68:
        // A response without an error gives an empty message through value_or, so a request that
        // wrongly succeeds fails the comparison instead of reading an absent value.
        error = as<am::GetBlockResponseMessage>(*answered).Error.value_or(am::RPCError{}).Message;
        break;
      case 74:
        error = as<am::GetBlocksResponseMessage>(*answered).Error.value_or(am::RPCError{}).Message;
        break;
      case 72:
        error = as<am::GetVirtualSelectedParentChainFromBlockResponseMessage>(*answered)
                    .Error.value_or(am::RPCError{})
                    .Message;
        break;
      case 117:
        error = as<am::EstimateNetworkHashesPerSecondResponseMessage>(*answered)
                    .Error.value_or(am::RPCError{})
                    .Message;
        break;
      case 90:
        error = as<am::GetHeadersResponseMessage>(*answered).Error.value_or(am::RPCError{}).Message;
        break;
      case 70:
        error =
            as<am::GetSubnetworkResponseMessage>(*answered).Error.value_or(am::RPCError{}).Message;
        break;
    }
    EXPECT_THAT(error, StartsWith(r.error));
  }
  // A wrong length names its length.
  EXPECT_THAT(
      answerError<am::GetBlockResponseMessage>(s, *am::NewGetBlockRequestMessage("ab", true)),
      HasSubstr("2"));
  // After all the refusals the node still serves the other connection.
  EXPECT_THAT(client->GetInfo(), IsOk());
  (void)s.Close();
  (void)client->Close();
}

// Two limits apply to the window: the safe mode's fixed maximum and the pruning depth. The text of
// the refusal tells which of them was hit, so both calls are expected to fail, but for different
// reasons.
TEST(BlockQueries, SafeModeCapsTheHashRateWindow) {
  Node node(NodeOptions{.SafeRPC = true});
  auto client = clientOf(node);
  // The window passes the safe-mode check at 10000 and is refused at 10001.
  auto atCap = client->EstimateNetworkHashesPerSecond("", 10000);
  ASSERT_FALSE(atCap.has_value());
  // At exactly 10000 the safe-mode check lets the request through and the pruning depth check
  // refuses it. This relies on the simnet pruning depth being below 10000; with a deeper one the
  // call would not fail with this text.
  EXPECT_THAT(nodeError(atCap.error()), StartsWith("Requested window size 10000 is larger than "
                                                   "pruning point depth"));
  auto over = client->EstimateNetworkHashesPerSecond("", 10001);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(nodeError(over.error()),
            "Requested window size 10001 is larger than max allowed in RPC safe mode (10000)");
  (void)client->Close();
}

// Headers ahead of the virtual: a range from one of them is answered from
// where its chain meets the virtual's, and the header-only block shows as
// one.
TEST(BlockQueries, GetBlocksFromAHeaderAheadOfTheVirtual) {
  // Two separate nodes: the second mines a chain, and the first is given just the headers of it.
  // The first one's virtual stays at the genesis while it knows headers above it.
  Node node;
  Node other;
  auto client = clientOf(node);
  auto otherClient = clientOf(other);
  miner m{*otherClient, addressOf(2)};
  m.Mine(4);
  auto consensus = node.Domain().Consensus();
  std::string highest;
  auto theirs = otherClient->GetBlocks("", true, false);
  ASSERT_THAT(theirs, IsOk());
  // Index 0 is the genesis, which both nodes already have. The rest go in with parents before
  // children, the order GetBlocks returned them in, since a header can be inserted only once its
  // parent is known.
  for (std::size_t i = 1; i < (*theirs)->BlockHashes.size(); i++) {
    auto block = other.Domain().Consensus()->GetBlockEvenIfHeaderOnly(
        *externalapi::NewDomainHashFromString((*theirs)->BlockHashes[i]));
    ASSERT_THAT(block, IsOk());
    // A new block with nothing but the header set; leaving the transactions empty is what makes it
    // header-only for the first node.
    auto header = std::make_shared<externalapi::DomainBlock>();
    header->Header = block->Header;
    ASSERT_THAT(consensus->ValidateAndInsertBlock(header, true), IsOk());
    // Overwritten in each round, so after the loop it names the last inserted header, the top of
    // the other node's chain.
    highest = (*theirs)->BlockHashes[i];
  }
  auto ahead = client->GetBlocks(highest, true, false);
  ASSERT_THAT(ahead, IsOk());
  EXPECT_EQ((*ahead)->BlockHashes.front(), highest);
  EXPECT_TRUE((*ahead)->Blocks.front().VerboseData->IsHeaderOnly);

  // Transactions are asked for here, yet none can be listed, not even as IDs, because the node has
  // never seen the body. The request succeeds all the same, and IsHeaderOnly tells this case apart
  // from a block with no transactions.
  auto headerOnly = client->GetBlock(highest, true);
  ASSERT_THAT(headerOnly, IsOk());
  EXPECT_TRUE((*headerOnly)->Block->VerboseData->IsHeaderOnly);
  EXPECT_TRUE((*headerOnly)->Block->VerboseData->TransactionIDs.empty());
  EXPECT_TRUE((*headerOnly)->Block->Transactions.empty());
  (void)client->Close();
  (void)otherClient->Close();
}

TEST(Mining, TemplatesAndTheirRefusals) {
  Node node;
  auto client = clientOf(node);
  auto plain = client->GetBlockTemplate(addressOf(1), "");
  ASSERT_THAT(plain, IsOk());
  // A node without peers is not synced, whatever its DAG.
  EXPECT_FALSE((*plain)->IsSynced);
  ASSERT_TRUE((*plain)->Block);
  // The coinbase is the first transaction of the template, and its payload is given as hex text.
  const auto& payload = (*plain)->Block->Transactions.at(0).Payload;
  // Hex of "0.0.1/" closes the coinbase payload.
  EXPECT_TRUE(payload.ends_with("302e302e312f")) << payload;

  // The extra data alone, at 300 characters, is already longer than the 204 allowed for the whole
  // payload, so the refusal does not depend on how much the rest of the payload takes.
  auto tooLong = client->GetBlockTemplate(addressOf(1), std::string(300, 'x'));
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(nodeError(tooLong.error()),
            "Coinbase payload is above max length (204). Try to shorten the extra data.");
  // The last of these is a correct address of the same key with another network's prefix. It must
  // be refused like unreadable text, or a miner could be paid on the wrong network.
  for (const auto& bad :
       {std::string("qel:qqqq"), std::string(""), addressOf(1, util::Bech32PrefixOlvex)}) {
    SCOPED_TRACE(bad);
    auto refused = client->GetBlockTemplate(bad, "");
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(nodeError(refused.error()), StartsWith("Could not decode address: "));
  }
  (void)client->Close();
}

// Takes one node through the ways a submitted block can be refused, from the missing body to the
// age limit, and ends with blocks that pass. The refusals leave the node's chain as it was, so the
// same template can be reused for several of them.
TEST(Mining, SubmittedBlocksAcceptedAndRefused) {
  Node node;
  const auto& params = node.Params();
  auto client = clientOf(node);
  miner m{*client, addressOf(1)};
  m.Mine(2);

  // Without transactions there is no block to add.
  auto block = m.Template();
  // Has the header of a valid template but no transactions, so the missing body is the one thing
  // wrong with it. SubmitBlock returns the reject reason next to the result, and both are checked,
  // because a client may read just one of them.
  externalapi::DomainBlock bare;
  bare.Header = block.Header;
  auto [bareReason, bareResult] = client->SubmitBlock(bare);
  EXPECT_EQ(bareReason, am::RejectReasonBlockInvalid);
  ASSERT_FALSE(bareResult.has_value());
  EXPECT_EQ(nodeError(bareResult.error()), "Block rejected. Reason: cannot add header only block");
  EXPECT_TRUE(
      WaitForLogLine("The RPC submitted block triggered a rule/protocol error (cannot add "
                     "header only block), printing the full header for debug purposes: \n{"));
  EXPECT_TRUE(WaitForLogLine("    \"HashMerkleRoot\": "));

  // A nonce that misses the target breaks the proof-of-work rule.
  auto [powReason, powResult] = client->SubmitBlock(withNonce(block, false));
  // The reject reason is the same as for the bare block; the text is what tells the two apart.
  EXPECT_EQ(powReason, am::RejectReasonBlockInvalid);
  ASSERT_FALSE(powResult.has_value());
  EXPECT_THAT(nodeError(powResult.error()), StartsWith("Block rejected. Reason: "));
  EXPECT_THAT(nodeError(powResult.error()), HasSubstr("ErrInvalidPoW"));

  // Malformed blocks.
  auto stream = GRPCClient::Connect(node.RPCAddress());
  ASSERT_THAT(stream, IsOk());
  // Each copy starts from the same valid block and spoils one field: the merkle root, an output
  // script or a parent hash. The refusal can then be put down to that field. They are sent raw
  // because the client's SubmitBlock takes a domain block, which cannot hold a hash that does not
  // parse.
  auto rpcBlock = am::DomainBlockToRPCBlock(block);
  auto badHash = rpcBlock;
  badHash.Header.HashMerkleRoot = "not a hash";
  auto badScript = rpcBlock;
  badScript.Transactions.at(0).Outputs.at(0).ScriptPublicKey.Script = "zz";
  auto badParent = rpcBlock;
  badParent.Header.Parents.at(0).ParentHashes.at(0) = "00";
  for (const auto& bad : {badHash, badScript, badParent}) {
    auto answered = (*stream)->PostAppMessage(*am::NewSubmitBlockRequestMessage(bad, false));
    ASSERT_THAT(answered, IsOk());
    const auto& response = as<am::SubmitBlockResponseMessage>(*answered);
    EXPECT_EQ(response.RejectReason, am::RejectReasonBlockInvalid);
    ASSERT_TRUE(response.Error);
    EXPECT_THAT(response.Error->Message, StartsWith("Could not parse block: "));
  }

  // The DAA window: a block exactly the window behind the virtual passes
  // the check, one more behind is refused unless the miner allows it.
  const auto older = m.Template();
  // These blocks pay another address than the two templates held back, so none of them can be the
  // same block as a held one. Otherwise submitting a held template later could be refused as a
  // duplicate and not for its age.
  m.Mine(1, addressOf(3));
  const auto boundary = m.Template();
  ASSERT_EQ(boundary.Header->DAAScore(), older.Header->DAAScore() + 1);
  const auto window = static_cast<std::uint64_t>(params.DifficultyAdjustmentWindowSize);
  // Mines one block at a time and reads the score again after each. The equality check inside
  // makes sure the target was hit exactly, since overshooting by one would push the boundary block
  // out of the window too.
  for (;;) {
    auto dag = client->GetBlockDAGInfo();
    ASSERT_THAT(dag, IsOk());
    if ((*dag)->VirtualDAAScore >= boundary.Header->DAAScore() + window) {
      ASSERT_EQ((*dag)->VirtualDAAScore, boundary.Header->DAAScore() + window);
      break;
    }
    m.Mine(1, addressOf(3));
  }
  const auto virtualDAAScore = boundary.Header->DAAScore() + window;
  // The old block goes in first, while the virtual's score is still the one the loop ended on,
  // because the expected text contains that number. Submitting the accepted block before it could
  // move the score.
  auto [farReason, farResult] = client->SubmitBlock(withNonce(older, true));
  EXPECT_EQ(farReason, am::RejectReasonBlockInvalid);
  ASSERT_FALSE(farResult.has_value());
  EXPECT_EQ(nodeError(farResult.error()),
            "Block rejected. Reason: block DAA score " + std::to_string(older.Header->DAAScore()) +
                " is too far behind virtual's DAA score " + std::to_string(virtualDAAScore));
  auto [atReason, atResult] = client->SubmitBlock(withNonce(boundary, true));
  EXPECT_EQ(atReason, am::RejectReasonNone);
  EXPECT_THAT(atResult, IsOk());
  // Same block as the one just refused, now sent with the permission to be old. Consensus may
  // still turn it down on other grounds, so a failure is tolerated as long as it is not the age
  // check that speaks.
  auto [allowedReason, allowedResult] = client->SubmitBlockAlsoIfNonDAA(withNonce(older, true));
  if (!allowedResult) {
    EXPECT_THAT(nodeError(allowedResult.error()), Not(HasSubstr("too far behind")));
  }
  // Solving the template again gives the same nonce and so the hash that was submitted above.
  EXPECT_TRUE(WaitForLogLine("Accepted block " + hashOf(withNonce(boundary, true)).String() +
                             " via submitBlock"));
  (void)(*stream)->Close();
  (void)client->Close();
}

TEST(Mining, SubmittedTransactionsThatCannotBeTaken) {
  Node node;
  auto client = clientOf(node);
  auto stream = GRPCClient::Connect(node.RPCAddress());
  ASSERT_THAT(stream, IsOk());

  // Every field parses, so the request gets past the conversion and is refused by the mempool: the
  // output it spends is made up. The spoiled copies further down start from this one.
  am::RPCTransaction tx;
  tx.SubnetworkID = std::string(40, '0');
  am::RPCTransactionInput input;
  input.PreviousOutpoint.TransactionID = std::string(64, 'c');
  input.SignatureScript = "00";
  input.Sequence = ~0ULL;
  input.SigOpCount = 1;
  tx.Inputs.push_back(input);
  am::RPCTransactionOutput output;
  output.Amount = 100000000;
  output.ScriptPublicKey.Script = "20" + std::string(64, '1') + "ac";
  tx.Outputs.push_back(output);

  // A spend of an output nobody has: the mempool's reason, with the ID.
  auto converted = am::RPCTransactionToDomainTransaction(tx);
  ASSERT_THAT(converted, IsOk());
  // Computed on this side from the converted transaction, then looked for in both the answer and
  // the log, which shows that the node arrives at the same ID.
  const auto id = domain::consensus::utils::consensushashing::TransactionID(*converted).String();
  auto refused = client->SubmitTransaction(tx, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(nodeError(refused.error()), StartsWith("Rejected transaction " + id + ": "));
  EXPECT_TRUE(WaitForLogLine("Rejected transaction " + id + ": "));

  // Three copies with one unreadable field each: an ID that is too short, a subnetwork that is not
  // hex, and a payload with an odd number of hex digits. All get the same opening words, which
  // differ from the mempool's, so a client can tell a malformed transaction from a refused one.
  auto badID = tx;
  badID.Inputs[0].PreviousOutpoint.TransactionID = "12";
  auto badSubnetwork = tx;
  badSubnetwork.SubnetworkID = "zz";
  auto badPayload = tx;
  badPayload.Payload = "abc";
  for (const auto& bad : {badID, badSubnetwork, badPayload}) {
    EXPECT_THAT(answerError<am::SubmitTransactionResponseMessage>(
                    **stream, *am::NewSubmitTransactionRequestMessage(bad, true)),
                StartsWith("Could not parse transaction: "));
  }

  // The mempool queries, with nothing in the pool.
  EXPECT_THAT(answerError<am::GetMempoolEntryResponseMessage>(
                  **stream, *am::NewGetMempoolEntryRequestMessage("xx", true, false)),
              StartsWith("Transaction ID could not be parsed: "));
  // This is the ID of the transaction refused above, so the answer also shows that the refusal
  // left nothing behind in the mempool.
  EXPECT_EQ(answerError<am::GetMempoolEntryResponseMessage>(
                **stream, *am::NewGetMempoolEntryRequestMessage(id, true, false)),
            "Transaction " + id + " was not found");
  auto entries = client->GetMempoolEntries(true, false);
  ASSERT_THAT(entries, IsOk());
  EXPECT_TRUE((*entries)->Entries.empty());
  // One good address and one bad: the bad one fails the whole request and is named in the text,
  // and no partial list is returned for the good one.
  EXPECT_THAT(answerError<am::GetMempoolEntriesByAddressesResponseMessage>(
                  **stream, *am::NewGetMempoolEntriesByAddressesRequestMessage(
                                {addressOf(1), "simnet:nope"}, true, false)),
              StartsWith("Could not decode address 'simnet:nope': "));
  auto byAddress = client->GetMempoolEntriesByAddresses({addressOf(1)}, true, false);
  ASSERT_THAT(byAddress, IsOk());
  EXPECT_TRUE((*byAddress)->Entries.empty());
  (void)(*stream)->Close();
  (void)client->Close();
}

// Every command that needs the index must answer with the same text when the node runs without it.
// The addresses sent are valid, so the missing index is the only reason left for a refusal.
// Stopping a subscription is refused too, even though there could be none to stop.
TEST(UTXOIndexCommands, UnavailableWithoutTheIndex) {
  Node node;
  auto stream = GRPCClient::Connect(node.RPCAddress());
  ASSERT_THAT(stream, IsOk());
  auto& s = **stream;
  const std::string unavailable = "Method unavailable when veltad is run without --utxoindex";
  EXPECT_EQ(answerError<am::GetUTXOsByAddressesResponseMessage>(
                s, *am::NewGetUTXOsByAddressesRequestMessage({addressOf(1)})),
            unavailable);
  EXPECT_EQ(answerError<am::GetBalanceByAddressResponseMessage>(
                s, *am::NewGetBalanceByAddressRequest(addressOf(1))),
            unavailable);
  EXPECT_EQ(answerError<am::GetBalancesByAddressesResponseMessage>(
                s, *am::NewGetBalancesByAddressesRequest({addressOf(1)})),
            unavailable);
  EXPECT_EQ(answerError<am::GetCoinSupplyResponseMessage>(s, am::GetCoinSupplyRequestMessage()),
            unavailable);
  EXPECT_EQ(answerError<am::NotifyUTXOsChangedResponseMessage>(
                s, *am::NewNotifyUTXOsChangedRequestMessage({addressOf(1)})),
            unavailable);
  am::StopNotifyingUTXOsChangedRequestMessage stop;
  stop.Addresses = {addressOf(1)};
  EXPECT_EQ(answerError<am::StopNotifyingUTXOsChangedResponseMessage>(s, stop), unavailable);
  (void)s.Close();
}

// Adds up what the coinbases pay from the blocks themselves and compares that with the answers of
// the index, so the expected numbers come from a source other than the index. Nothing is spent in
// this test, so every output ever created is still there to be counted.
TEST(UTXOIndexCommands, BalancesAndSupplyMatchTheCoinbases) {
  Node node(NodeOptions{.UTXOIndex = true});
  auto client = clientOf(node);
  const std::string a = addressOf(1);
  const std::string b = addressOf(2);
  miner m{*client, a};
  m.Mine(8);
  m.Mine(4, b);

  // The coinbase outputs of the blocks the virtual accepted, by address.
  auto blocks = client->GetBlocks("", true, true);
  // Only one page is fetched, so the chain has to stay short enough to fit in it. Mining more here
  // than a page holds would make the sums too small.
  ASSERT_THAT(blocks, IsOk());
  std::map<std::string, std::uint64_t> paid;
  std::uint64_t total = 0;
  std::size_t outputsToA = 0;
  auto virtualChain =
      client->GetVirtualSelectedParentChainFromBlock(node.Params().GenesisHash.String(), false);
  ASSERT_THAT(virtualChain, IsOk());
  for (const auto& block : (*blocks)->Blocks) {
    for (const auto& out : block.Transactions.at(0).Outputs) {
      // A missing key starts at 0, so addresses need no setup. The total also takes in outputs to
      // addresses other than a and b, as the coin supply is compared with all of them.
      paid[out.VerboseData->ScriptPublicKeyAddress] += out.Amount;
      total += out.Amount;
      if (out.VerboseData->ScriptPublicKeyAddress == a) outputsToA++;
    }
  }
  // If nothing had been paid to a, the comparisons below would hold for zeros and prove nothing.
  ASSERT_GT(paid[a], 0u);

  auto balance = client->GetBalanceByAddress(a);
  ASSERT_THAT(balance, IsOk());
  EXPECT_EQ((*balance)->Balance, paid[a]);
  // One entry is expected for each address asked for, in the order asked. The repeated b is
  // answered twice, and an address that was never paid gets an entry of 0 instead of being left
  // out.
  auto balances = client->GetBalancesByAddresses({b, a, b, addressOf(9)});
  ASSERT_THAT(balances, IsOk());
  ASSERT_EQ((*balances)->Entries.size(), 4u);
  EXPECT_EQ((*balances)->Entries[0].Address, b);
  EXPECT_EQ((*balances)->Entries[0].Balance, paid[b]);
  EXPECT_EQ((*balances)->Entries[1].Balance, paid[a]);
  EXPECT_EQ((*balances)->Entries[2].Balance, paid[b]);
  EXPECT_EQ((*balances)->Entries[3].Balance, 0u);

  // Unlike the balances, this answer is a flat list of outputs. An address asked for twice
  // contributes its outputs twice, and one without outputs adds nothing. If a had 7 outputs, the
  // list would have 14 entries and sum to twice the balance, so a caller that adds up the amounts
  // must not repeat addresses.
  auto utxos = client->GetUTXOsByAddresses({a, addressOf(9), a});
  ASSERT_THAT(utxos, IsOk());
  EXPECT_EQ((*utxos)->Entries.size(), 2 * outputsToA);
  std::uint64_t sum = 0;
  for (const auto& entry : (*utxos)->Entries) {
    EXPECT_EQ(entry.Address, a);
    ASSERT_TRUE(entry.UTXOEntry);
    EXPECT_TRUE(entry.UTXOEntry->IsCoinbase);
    sum += entry.UTXOEntry->Amount;
  }
  EXPECT_EQ(sum, 2 * paid[a]);

  auto supply = client->GetCoinSupply();
  ASSERT_THAT(supply, IsOk());
  EXPECT_EQ((*supply)->MaxTeph, 100'000'000'000'000'000u);
  // Covers both miners, so it equals the sum over all coinbase outputs and not the balance of one
  // address.
  EXPECT_EQ((*supply)->CirculatingTeph, total);

  // Bad addresses, and the two wordings of the decode failure.
  const std::string mainnet = addressOf(1, util::Bech32PrefixOlvex);
  // The good address comes first, so the refusal shows that all addresses are decoded before
  // anything is returned.
  auto wrongNet = client->GetUTXOsByAddresses({a, mainnet});
  ASSERT_FALSE(wrongNet.has_value());
  EXPECT_THAT(nodeError(wrongNet.error()), StartsWith("Could not decode address '" + mainnet +
                                                      "': decoded address is of "
                                                      "wrong network"));
  auto badBalance = client->GetBalanceByAddress("garbage");
  ASSERT_FALSE(badBalance.has_value());
  EXPECT_THAT(nodeError(badBalance.error()), StartsWith("Couldn't decode address 'garbage': "));
  // The bad address stands between two good ones; the answer names it and gives no balances for
  // its neighbours.
  auto badBalances = client->GetBalancesByAddresses({a, "garbage", b});
  ASSERT_FALSE(badBalances.has_value());
  EXPECT_THAT(nodeError(badBalances.error()), StartsWith("Couldn't decode address 'garbage': "));
  (void)client->Close();
}

// Registers one client for all kinds of notification, mines, and compares what arrived with what
// was mined. A second client registers for nothing. The last part sends subscription requests over
// a third connection that must fail or change nothing.
TEST(Subscriptions, NotificationsArriveInOrderPerConnection) {
  Node node(NodeOptions{.UTXOIndex = true});
  auto client = clientOf(node);
  auto bystander = clientOf(node);
  const std::string a = addressOf(1);
  miner m{*client, a};

  // The callbacks do not run in step with the test's own code, so everything they collect below is
  // written and read under this lock.
  std::mutex mu;
  std::vector<std::string> added;
  std::vector<std::uint64_t> daaScores;
  std::vector<std::uint64_t> blueScores;
  std::vector<std::string> utxoAddresses;
  std::size_t utxosAdded = 0;
  int templates = 0;
  std::vector<std::size_t> chainAcceptedIDs;
  ASSERT_THAT(client->RegisterForBlockAddedNotifications([&](const auto& n) {
    std::lock_guard lock(mu);
    // A notification without verbose data is recorded as an empty string, so it shows up as a
    // mismatch with the mined hashes instead of being lost.
    added.push_back(n.Block.VerboseData ? n.Block.VerboseData->Hash : "");
  }),
              IsOk());
  ASSERT_THAT(client->RegisterForVirtualDaaScoreChangedNotifications([&](const auto& n) {
    std::lock_guard lock(mu);
    daaScores.push_back(n.VirtualDaaScore);
  }),
              IsOk());
  ASSERT_THAT(
      client->RegisterForVirtualSelectedParentBlueScoreChangedNotifications([&](const auto& n) {
        std::lock_guard lock(mu);
        blueScores.push_back(n.VirtualSelectedParentBlueScore);
      }),
      IsOk());
  // The filter holds just a, which is also the address being mined to, so outputs are certain to
  // arrive and none may carry another address.
  ASSERT_THAT(client->RegisterForUTXOsChangedNotifications({a},
                                                           [&](const auto& n) {
                                                             std::lock_guard lock(mu);
                                                             for (const auto& e : n.Added)
                                                               utxoAddresses.push_back(e.Address);
                                                             utxosAdded += n.Added.size();
                                                           }),
              IsOk());
  ASSERT_THAT(client->RegisterForNewBlockTemplateNotifications([&](const auto&) {
    std::lock_guard lock(mu);
    templates++;
  }),
              IsOk());
  ASSERT_THAT(client->RegisterForVirtualSelectedParentChainChangedNotifications(
                  true,
                  [&](const auto& n) {
                    std::lock_guard lock(mu);
                    chainAcceptedIDs.push_back(n.AcceptedTransactionIDs.size());
                  }),
              IsOk());
  // Nothing in this test causes a finality conflict or moves the pruning point, so these callbacks
  // do nothing; what is tested is that the node accepts the registration. The pruning point one is
  // also undone again, to cover both directions.
  ASSERT_THAT(
      client->RegisterForFinalityConflictsNotifications([](const auto&) {}, [](const auto&) {}),
      IsOk());
  ASSERT_THAT(client->RegisterPruningPointUTXOSetNotifications([] {}), IsOk());
  ASSERT_THAT(client->UnregisterPruningPointUTXOSetNotifications(), IsOk());

  // Mining starts after all registrations are answered. A block mined earlier would be missing
  // from the lists and break the exact comparisons below.
  const auto mined = m.Mine(15);
  std::vector<std::string> expected;
  for (const auto& hash : mined) expected.push_back(hash.String());
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(mu);
        // Every stream checked below, as each comes on its own.
        return added.size() >= 15 && daaScores.size() >= 15 && blueScores.size() >= 15 &&
               chainAcceptedIDs.size() >= 15 && templates >= 15 && utxosAdded > 0;
      },
      std::chrono::seconds(20)));
  {
    // Waiting is over, but late notifications can still arrive, so the lock is taken again for the
    // whole comparison.
    std::lock_guard lock(mu);
    // Equality, not just the same set: a notification that is lost, doubled or out of order makes
    // the lists differ.
    EXPECT_EQ(added, expected);
    std::vector<std::uint64_t> ascending(15);
    // The genesis has score 0 and each block of the chain adds one, so both scores run from 1 to
    // 15, with one notification per block.
    for (std::uint64_t i = 0; i < 15; i++) ascending[i] = i + 1;
    EXPECT_EQ(daaScores, ascending);
    EXPECT_EQ(blueScores, ascending);
    // A lower bound, because a new template may also be announced for reasons other than a new
    // block.
    EXPECT_GE(templates, 15);
    // Each chain block accepted one transaction (its coinbase), reported.
    for (const auto n : chainAcceptedIDs) EXPECT_EQ(n, 1u);
    // Coinbases pay the blocks their chain block merged: the address sees
    // its outputs under the text it subscribed with.
    EXPECT_GT(utxosAdded, 0u);
    for (const auto& address : utxoAddresses) EXPECT_EQ(address, a);
  }

  // Address filters are per connection and bad input changes nothing.
  auto stream = GRPCClient::Connect(node.RPCAddress());
  ASSERT_THAT(stream, IsOk());
  // The valid address in front of the bad one does not rescue the request, which is refused as a
  // whole.
  EXPECT_THAT(answerError<am::NotifyUTXOsChangedResponseMessage>(
                  **stream, *am::NewNotifyUTXOsChangedRequestMessage({a, "bogus"})),
              StartsWith("Parsing error: Could not decode address 'bogus': "));
  am::StopNotifyingUTXOsChangedRequestMessage stop;
  // This connection never subscribed to the address. Stopping is still answered without an error,
  // and so is the pruning point request after it, so a client may stop without tracking what it
  // had started.
  stop.Addresses = {addressOf(7)};
  EXPECT_EQ(answerError<am::StopNotifyingUTXOsChangedResponseMessage>(**stream, stop), "");
  EXPECT_EQ(answerError<am::StopNotifyingPruningPointUTXOSetOverrideResponseMessage>(
                **stream, am::StopNotifyingPruningPointUTXOSetOverrideRequestMessage()),
            "");
  (void)(*stream)->Close();

  // The bystander subscribed to nothing and saw nothing; the finality and
  // pruning point subscriptions stay silent.
  EXPECT_THAT(bystander->GetInfo(), IsOk());
  (void)bystander->Close();
  (void)client->Close();
}

// A block the consensus took is accepted even when what follows its
// insertion fails; the failure is logged.
TEST(Mining, ABlockTakenIsAcceptedWhenALaterStepFails) {
  Node node;
  // Replaces the step that runs when a new block template is due with one that always fails. That
  // step comes after the block has been inserted, so its error reaches the handler when the block
  // can no longer be taken back.
  node.ProtocolManager().SetOnNewBlockTemplateHandler(
      [] { return util::errors::Result<void>(util::errors::Error::New("the hook broke")); });
  auto client = clientOf(node);
  miner m{*client, addressOf(1)};
  // Solved once and kept, since exactly this block is submitted again further down.
  const auto block = withNonce(m.Template(), true);
  auto [reason, submitted] = client->SubmitBlock(block);
  EXPECT_EQ(reason, am::RejectReasonNone);
  EXPECT_THAT(submitted, IsOk());
  EXPECT_TRUE(WaitForLogLine("The RPC submitted block " + hashOf(block).String() +
                             " was accepted, but handling it failed: the hook broke"));
  // The answer alone could be wrong about the block, so the selected tip is read to show that it
  // really is in the DAG.
  auto tip = client->GetSelectedTipHash();
  ASSERT_THAT(tip, IsOk());
  EXPECT_EQ((*tip)->SelectedTipHash, hashOf(block).String());
  // The same block again is the consensus's refusal.
  auto [againReason, again] = client->SubmitBlock(block);
  // A second submission is refused, which also shows that the failed step did not leave the block
  // half inserted.
  EXPECT_EQ(againReason, am::RejectReasonBlockInvalid);
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(nodeError(again.error()), StartsWith("Block rejected. Reason: "));
  (void)client->Close();
}

// A peer that stopped reading leaves its outgoing route full while blocks
// are submitted: each is accepted, the peer is cut off, the node goes on.
TEST(Mining, SubmitBlockWhileAPeersRouteIsFull) {
  // Pings and answers may wait: the stalled peer is cut off for its full
  // route, not for a late pong.
  auto timing = app::protocol::testsupport::FastTiming();
  // Both waits are far longer than the test needs. With the fast defaults the silent peer might be
  // dropped for a missing pong first, and the test would pass without the full route playing any
  // part.
  timing.PongWait = std::chrono::seconds(30);
  timing.FlowWait = std::chrono::seconds(30);
  Node node(NodeOptions{.Timing = timing});
  app::protocol::testsupport::ScriptedPeer peer(node.P2PAddress(), false);
  auto id = infrastructure::network::netadapter::id::GenerateID();
  ASSERT_THAT(id, IsOk());
  auto version = am::NewMsgVersion(std::nullopt, *id, node.Params().Name, std::nullopt, 5);
  version->Services = am::DefaultServices;
  // The steps up to the ping follow the order in which the node talks to a new peer: the
  // handshake, then its request for addresses, answered here with an empty list, then its first
  // ping. A peer that skips one of them may not get as far as being ready.
  ASSERT_TRUE(peer.Handshake(version));
  ASSERT_TRUE(peer.Expect(am::CmdRequestAddresses));
  ASSERT_TRUE(peer.Send(*am::NewMsgAddresses({})));
  ASSERT_TRUE(peer.Expect(am::CmdPing));
  auto& context = node.ProtocolManager().Context();
  // The peer becomes ready a little after the exchange, and Peers().at(0) below needs it to be in
  // the list.
  ASSERT_TRUE(Eventually([&] { return context.HasPeers(); }));
  // Reading has to stop before the route is filled; a peer that still reads would drain the route
  // as fast as it is filled.
  peer.StopReading();
  ASSERT_TRUE(app::protocol::testsupport::FillOutgoingRoute(context.Peers().at(0)));

  auto client = clientOf(node);
  miner m{*client, addressOf(1)};
  // Each submission is checked inside the miner, so a block refused or left unanswered because of
  // the stalled peer ends the test here.
  const auto mined = m.Mine(3);
  // Cut off: no longer among the ready peers.
  EXPECT_TRUE(Eventually([&] { return !context.HasPeers(); }));
  auto tip = client->GetSelectedTipHash();
  ASSERT_THAT(tip, IsOk());
  // The last of the three blocks is the tip, so losing the peer did not cost any of them.
  EXPECT_EQ((*tip)->SelectedTipHash, mined.back().String());
  (void)client->Close();
}

}  // namespace
}  // namespace app::rpc::rpchandlers

namespace app::rpc::rpchandlers {
namespace {

// A consensus that knows every block and refuses every range, and a domain
// of it alone.
class refusingConsensus final : public domain::consensusreference::testfixtures::FakeConsensus {
 public:
  // Reports any hash as an existing block with a valid UTXO state. The handler's own lookup of the
  // low hash therefore succeeds, and the request gets as far as the range query that this class
  // refuses.
  Result<BlockInfo> GetBlockInfo(const DomainHash&) override {
    BlockInfo info;
    info.Exists = true;
    info.BlockStatus = externalapi::BlockStatus::StatusUTXOValid;
    return info;
  }
  Result<DomainHash> GetVirtualSelectedParent() override { return DomainHash(); }
  // The text is fixed, with no link to the hashes passed in, so the test can look for it word for
  // word in the answer.
  Result<HashesBetween> GetHashesBetween(const DomainHash&, const DomainHash&,
                                         std::uint64_t) override {
    return util::errors::Error::New("low hash blueScore > high hash blueScore (9 > 3)");
  }
};

// Only Consensus() gives something usable. The staging calls return an error, and the accessors
// that have nothing to return end the process through Fatal, so a handler that starts to use more
// of the domain is noticed at once.
class refusingDomain final : public domain::Domain {
 public:
  util::errors::Result<void> CommitStagingConsensus() override { return none(); }
  ConsensusPtr Consensus() override { return consensus_; }
  std::shared_ptr<externalapi::ConsensusEventsChannel> ConsensusEventsChannel() override {
    return nullptr;
  }
  util::errors::Result<void> DeleteStagingConsensus() override { return none(); }
  util::errors::Result<void> InitStagingConsensusWithoutGenesis() override { return none(); }
  domain::miningmanager::MiningManager& MiningManager() override {
    util::errors::Fatal("no mining manager");
  }
  ConsensusPtr StagingConsensus() override { util::errors::Fatal("no staging consensus"); }
  domain::consensusreference::ConsensusReference ConsensusReference() override {
    util::errors::Fatal("no consensus reference");
  }

 private:
  static util::errors::Error none() { return util::errors::Error::New("not here"); }
  // One instance for the life of the domain, so repeated calls of Consensus() see the same object.
  std::shared_ptr<refusingConsensus> consensus_ = std::make_shared<refusingConsensus>();
};

// Calls the handler directly, with no node and no connection, because a running node's consensus
// would not refuse a range on demand. The router may be null here since this command subscribes to
// nothing.
TEST(BlockQueries, ARangeTheConsensusRefusesIsAnsweredWithItsReason) {
  refusingDomain domain;
  domain::dagconfig::Params params = domain::dagconfig::SimnetParams();
  rpccontext::Context context;
  context.Config.Flags = std::make_shared<infrastructure::config::Flags>();
  // The context keeps plain pointers to the parameters and the domain. Both are declared before
  // it, so they are destroyed after it.
  context.Config.Flags->NetworkFlags.ActiveNetParams = &params;
  context.Domain = &domain;
  // Without a low hash the range starts at the genesis, and with one the block is looked up first.
  // Both ways lead to the range query and must report its refusal alike.
  for (const auto* low : {"", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}) {
    SCOPED_TRACE(low);
    auto answered =
        HandleGetBlocks(context, nullptr, am::NewGetBlocksRequestMessage(low, true, true));
    // The call itself succeeds: the refusal travels in the response's Error, so the client gets to
    // read the reason.
    ASSERT_THAT(answered, IsOk());
    const auto& response = as<am::GetBlocksResponseMessage>(*answered);
    ASSERT_TRUE(response.Error);
    EXPECT_EQ(response.Error->Message, "low hash blueScore > high hash blueScore (9 > 3)");
    // An answer with an error carries no hashes or blocks, not even the low hash that would
    // otherwise come first.
    EXPECT_TRUE(response.BlockHashes.empty());
    EXPECT_TRUE(response.Blocks.empty());
  }
}

}  // namespace
}  // namespace app::rpc::rpchandlers
