// The notification manager: which listener gets what, the UTXO filter's
// three walks, and fan-outs that meet a client whose route is full or
// closed.

#include "app/rpc/rpccontext/notificationmanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "domain/consensus/utils/txscript/standard.h"
#include "domain/consensus/utils/utxo/utxo.h"
#include "domain/dagconfig/params.h"
#include "util/address.h"
#include "util/testutil/result_matchers.h"

namespace app::rpc::rpccontext {
namespace {

namespace externalapi = domain::consensus::model::externalapi;
namespace txscript = domain::consensus::utils::txscript;
using domain::utxoindex::UTXOChanges;
using domain::utxoindex::UTXOOutpointEntryPairs;
using util::testutil::ErrorText;
using util::testutil::IsOk;

const domain::dagconfig::Params& params() { return domain::dagconfig::SimnetParams(); }

// The address text and index key of test key `n`.
struct testAddress {
  std::string text;
  // Raw bytes, not hex: two version bytes followed by the script, the form
  // NewScriptPublicKeyFromString reads back in pairsFor.
  std::string key;
};

// The public key is the byte `n` repeated 32 times, so repeated calls with one `n` agree and
// different `n` give different keys.
testAddress addressOf(std::uint8_t n) {
  std::vector<std::uint8_t> publicKey(32, n);
  auto address = util::NewAddressPublicKey(publicKey, params().Prefix);
  QEL_CHECK(address.has_value(), "test key");
  auto script = txscript::PayToAddrScript(address->get());
  QEL_CHECK(script.has_value(), "test script");
  return {(*address)->EncodeAddress(), script->String()};
}

// The byte `tx` fills the whole ID, so outpoint(3, 2) prints as "03" thirty-two times with index
// 2: the ID tells the group and the index tells the entry.
externalapi::DomainOutpoint outpoint(std::uint8_t tx, std::uint32_t index) {
  externalapi::DomainOutpoint o;
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(tx);
  o.TransactionID = externalapi::DomainTransactionID(externalapi::DomainHash(bytes));
  o.Index = index;
  return o;
}

// Gives one script `count` outputs of a single transaction, at indexes 0 to count - 1, with
// amounts 1000, 1001 and so on and a DAA score of 7. EntriesInRPCForm relies on these numbers.
UTXOOutpointEntryPairs pairsFor(const std::string& key, std::uint8_t tx, std::uint32_t count) {
  UTXOOutpointEntryPairs pairs;
  const auto spk = externalapi::NewScriptPublicKeyFromString(key);
  for (std::uint32_t i = 0; i < count; ++i) {
    pairs[outpoint(tx, i)] = domain::consensus::utils::utxo::NewUTXOEntry(1000 + i, spk, false, 7);
  }
  return pairs;
}

// (added?, address text, outpoint text) of every entry of a notification.
using entrySet = std::set<std::tuple<bool, std::string, std::string>>;
// A set makes the comparison independent of the order in which a walk gathered the entries. The
// flag keeps added and removed ones apart even under one address.
entrySet entriesOf(const appmessage::UTXOsChangedNotificationMessage& n) {
  entrySet out;
  for (const auto& e : n.Added) {
    out.emplace(true, e.Address, e.Outpoint.TransactionID + ":" + std::to_string(e.Outpoint.Index));
  }
  for (const auto& e : n.Removed) {
    out.emplace(false, e.Address,
                e.Outpoint.TransactionID + ":" + std::to_string(e.Outpoint.Index));
  }
  return out;
}

// Empties the outgoing route, so a second call returns just what was sent since the first. The
// loop ends at the first failed dequeue; the short wait relies on the notify calls having queued
// their messages before they return.
std::vector<appmessage::MessagePtr> drain(router::Router& r) {
  std::vector<appmessage::MessagePtr> out;
  while (true) {
    auto m = r.OutgoingRoute()->DequeueWithTimeout(std::chrono::milliseconds(1));
    if (!m) break;
    out.push_back(*m);
  }
  return out;
}

struct NotificationManagerTest : ::testing::Test {
  NotificationManager manager{&params()};

  std::shared_ptr<router::Router> listen() {
    auto r = router::NewRouter("test");
    manager.AddListener(r);
    return r;
  }
  // Has to be called between listen() and RemoveListener, since the lookup goes by a registered
  // router.
  std::shared_ptr<NotificationListener> listenerOf(const std::shared_ptr<router::Router>& r) {
    auto l = manager.Listener(r);
    QEL_CHECK(l.has_value(), "listener");
    return *l;
  }
  // An empty `keys` has a meaning of its own: it subscribes to every address, while a later
  // non-empty list narrows that to the given ones.
  void follow(const std::shared_ptr<router::Router>& r, const std::vector<std::uint8_t>& keys) {
    std::vector<UTXOsChangedNotificationAddress> addrs;
    for (auto k : keys) addrs.push_back({addressOf(k).text, addressOf(k).key});
    manager.PropagateUTXOsChangedNotifications(*listenerOf(r), addrs);
  }
  // Dropping the last followed key widens the listener back to every address instead of ending its
  // subscription.
  void unfollow(const std::shared_ptr<router::Router>& r, const std::vector<std::uint8_t>& keys) {
    std::vector<UTXOsChangedNotificationAddress> addrs;
    for (auto k : keys) addrs.push_back({addressOf(k).text, addressOf(k).key});
    manager.StopPropagatingUTXOsChangedNotifications(*listenerOf(r), addrs);
  }
};

TEST_F(NotificationManagerTest, ListenersComeAndGo) {
  auto r = listen();
  EXPECT_EQ(manager.ListenerCount(), 1u);
  auto state = manager.State(*listenerOf(r));
  EXPECT_FALSE(state.BlockAdded || state.UTXOsChanged || state.NewBlockTemplate ||
               state.VirtualSelectedParentChainChanged || state.PruningPointUTXOSetOverride);
  EXPECT_FALSE(state.Addresses.has_value());
  manager.RemoveListener(r);
  EXPECT_EQ(manager.ListenerCount(), 0u);
  EXPECT_THAT(manager.Listener(r), ErrorText("listener not found"));
}

// Changes of keys 1..4 (1 and 2 added, 3 removed, 4 both), and a
// non-standard script and a version-0 script that does not parse, both
// added.
UTXOChanges sampleChanges() {
  // Each group has its own transaction byte, 1 to 7, so an outpoint in a result tells which key
  // and which side it came from.
  UTXOChanges c;
  c.Added[addressOf(1).key] = pairsFor(addressOf(1).key, 1, 2);
  c.Added[addressOf(2).key] = pairsFor(addressOf(2).key, 2, 1);
  c.Removed[addressOf(3).key] = pairsFor(addressOf(3).key, 3, 3);
  c.Added[addressOf(4).key] = pairsFor(addressOf(4).key, 4, 1);
  // Key 4 appears on both sides: transaction byte 4 marks its added output and 5 its removed one,
  // so a walk that looked at a single side would lose one of them.
  c.Removed[addressOf(4).key] = pairsFor(addressOf(4).key, 5, 1);
  // The explicit length is needed: the literal begins with zero bytes, and without a length the
  // string would stop at the first one and be empty.
  const std::string nonStandard("\x00\x00\x51", 3);  // version 0, OP_TRUE
  c.Added[nonStandard] = pairsFor(nonStandard, 6, 1);
  const std::string malformed("\x00\x00\x4c", 3);  // OP_PUSHDATA1 without its length
  c.Added[malformed] = pairsFor(malformed, 7, 1);
  return c;
}

entrySet expected(const std::vector<std::uint8_t>& keys) {
  // Indexed by test key, except that 6 and 7 stand for the non-standard and the malformed script,
  // after their transaction bytes. There is no 5, as that byte belongs to the removal under key 4;
  // at() throws for an absent number.
  const std::map<std::uint8_t, entrySet> perKey = [] {
    std::map<std::uint8_t, entrySet> m;
    // Mirrors a pairsFor call by hand, so the counts here and in sampleChanges have to change
    // together. With k = 3, added = false, tx = 3 and n = 3 it makes three removed entries at
    // indexes 0, 1 and 2.
    const auto put = [&](std::uint8_t k, bool added, std::uint8_t tx, std::uint32_t n,
                         const std::string& text) {
      for (std::uint32_t i = 0; i < n; ++i) {
        m[k].emplace(added, text, outpoint(tx, i).TransactionID.String() + ":" + std::to_string(i));
      }
    };
    put(1, true, 1, 2, addressOf(1).text);
    put(2, true, 2, 1, addressOf(2).text);
    put(3, false, 3, 3, addressOf(3).text);
    put(4, true, 4, 1, addressOf(4).text);
    put(4, false, 5, 1, addressOf(4).text);
    put(6, true, 6, 1, "");
    put(7, true, 7, 1, "");
    return m;
  }();
  entrySet out;
  for (auto k : keys) out.insert(perKey.at(k).begin(), perKey.at(k).end());
  return out;
}

TEST_F(NotificationManagerTest, FilterWalksAgree) {
  // Seven changed keys: a filter of more than seven walks the changes, an
  // empty one takes everything, a smaller one walks itself.
  struct walkCase {
    const char* name;
    std::vector<std::uint8_t> followed;
    std::vector<std::uint8_t> expectedKeys;
  };
  // Seven is five keys in Added plus two in Removed, with key 4 counted on both sides. The
  // seven-address filter thus sits exactly on the boundary and the nine-address one lies beyond
  // it. Keys 9 to 13 do not change and must leave no trace.
  const std::vector<walkCase> cases = {
      {"every address", {}, {1, 2, 3, 4, 6, 7}},
      {"one added", {1}, {1}},
      {"one removed", {3}, {3}},
      {"added and removed under one key", {4}, {4}},
      {"smaller filter", {1, 3, 9}, {1, 3}},
      {"filter as large as the changes", {1, 2, 3, 4, 9, 10, 11}, {1, 2, 3, 4}},
      {"larger filter", {1, 2, 3, 4, 9, 10, 11, 12, 13}, {1, 2, 3, 4}},
  };
  const auto changes = sampleChanges();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = listen();
    follow(r, c.followed);
    manager.NotifyUTXOsChanged(changes);
    auto sent = drain(*r);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0]->Command(), appmessage::CmdUTXOsChangedNotificationMessage);
    const auto& n = static_cast<const appmessage::UTXOsChangedNotificationMessage&>(*sent[0]);
    // For "smaller filter", addresses 1, 3 and 9 give two added entries of key 1 and three removed
    // ones of key 3, in a single message.
    EXPECT_EQ(entriesOf(n), expected(c.expectedKeys));
    // Removed entries carry the entry as the index held it.
    for (const auto& e : n.Removed) EXPECT_TRUE(e.UTXOEntry.has_value());
    manager.RemoveListener(r);
  }
}

TEST_F(NotificationManagerTest, NothingForAListenerWhoseAddressesDidNotChange) {
  auto r = listen();
  // Key 42 is not among the changes, so nothing matches, and the manager must then send no message
  // rather than one with two empty lists.
  follow(r, {42});
  // This listener never calls follow(), which is not the same as following an empty list: that
  // would deliver every change.
  auto unsubscribed = listen();
  manager.NotifyUTXOsChanged(sampleChanges());
  EXPECT_TRUE(drain(*r).empty());
  EXPECT_TRUE(drain(*unsubscribed).empty());
}

TEST_F(NotificationManagerTest, SubscriptionChanges) {
  auto r = listen();
  // A stop before any subscription changes nothing.
  unfollow(r, {1});
  EXPECT_FALSE(manager.State(*listenerOf(r)).UTXOsChanged);

  follow(r, {});
  // A list given after "everything" narrows the subscription, which is why the message below holds
  // key 1's two entries alone.
  follow(r, {1});
  manager.NotifyUTXOsChanged(sampleChanges());
  auto sent = drain(*r);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(entriesOf(static_cast<const appmessage::UTXOsChangedNotificationMessage&>(*sent[0])),
            expected({1}));

  // Following nothing again means following everything.
  unfollow(r, {1});
  EXPECT_TRUE(manager.State(*listenerOf(r)).UTXOsChanged);
  manager.NotifyUTXOsChanged(sampleChanges());
  sent = drain(*r);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(entriesOf(static_cast<const appmessage::UTXOsChangedNotificationMessage&>(*sent[0])),
            expected({1, 2, 3, 4, 6, 7}));

  // Two texts of one key share the entry; the later text wins.
  manager.PropagateUTXOsChangedNotifications(
      *listenerOf(r), {{"first text", addressOf(2).key}, {"second text", addressOf(2).key}});
  auto state = manager.State(*listenerOf(r));
  ASSERT_TRUE(state.Addresses.has_value());
  EXPECT_EQ(state.Addresses->size(), 1u);
  EXPECT_EQ(state.Addresses->at(addressOf(2).key), "second text");
}

TEST_F(NotificationManagerTest, ChainChangesWithAndWithoutAcceptedIDs) {
  auto with = listen();
  auto without = listen();
  auto none = listen();
  // The first value says whether a listener wants chain changes, the second whether one wants
  // accepted IDs with them. A single listener asking for IDs is enough to turn the second on.
  EXPECT_EQ(manager.HasListenersThatPropagateVirtualSelectedParentChainChanged(),
            std::make_pair(false, false));
  listenerOf(without)->PropagateVirtualSelectedParentChainChangedNotifications(false);
  EXPECT_EQ(manager.HasListenersThatPropagateVirtualSelectedParentChainChanged(),
            std::make_pair(true, false));
  listenerOf(with)->PropagateVirtualSelectedParentChainChangedNotifications(true);
  EXPECT_EQ(manager.HasListenersThatPropagateVirtualSelectedParentChainChanged(),
            std::make_pair(true, true));

  auto n = appmessage::NewVirtualSelectedParentChainChangedNotificationMessage(
      {"r"}, {"a"}, {appmessage::AcceptedTransactionIDs{"a", {"t"}}});
  manager.NotifyVirtualSelectedParentChainChanged(n);
  auto got = drain(*with);
  ASSERT_EQ(got.size(), 1u);
  // Compares pointers: the listener that wants IDs gets the very message passed in, not a copy.
  EXPECT_EQ(got[0], n);
  got = drain(*without);
  ASSERT_EQ(got.size(), 1u);
  const auto& stripped =
      static_cast<const appmessage::VirtualSelectedParentChainChangedNotificationMessage&>(*got[0]);
  EXPECT_EQ(stripped.AddedChainBlockHashes, std::vector<std::string>{"a"});
  EXPECT_EQ(stripped.RemovedChainBlockHashes, std::vector<std::string>{"r"});
  // Both hash lists survive and just the IDs are gone. The other listener holds the original
  // message, so they have to be left out of a separate one.
  EXPECT_TRUE(stripped.AcceptedTransactionIDs.empty());
  EXPECT_TRUE(drain(*none).empty());

  // A later choice without IDs replaces the earlier one.
  listenerOf(with)->PropagateVirtualSelectedParentChainChangedNotifications(false);
  EXPECT_EQ(manager.HasListenersThatPropagateVirtualSelectedParentChainChanged(),
            std::make_pair(true, false));
}

TEST_F(NotificationManagerTest, FanOutsSkipAndCutOffAClientThatDoesNotRead) {
  // Each fan-out, with its subscription.
  struct fanOut {
    const char* name;
    std::function<void(NotificationListener&)> subscribe;
    std::function<void()> notify;
  };
  const std::vector<fanOut> cases = {
      {"block added", [](NotificationListener& l) { l.PropagateBlockAddedNotifications(); },
       [this] { manager.NotifyBlockAdded(appmessage::NewBlockAddedNotificationMessage({})); }},
      {"new block template",
       [](NotificationListener& l) { l.PropagateNewBlockTemplateNotifications(); },
       [this] {
         manager.NotifyNewBlockTemplate(
             std::make_shared<appmessage::NewBlockTemplateNotificationMessage>());
       }},
      {"pruning point override",
       [](NotificationListener& l) { l.PropagatePruningPointUTXOSetOverrideNotifications(); },
       [this] { manager.NotifyPruningPointUTXOSetOverride(); }},
      {"blue score",
       [](NotificationListener& l) {
         l.PropagateVirtualSelectedParentBlueScoreChangedNotifications();
       },
       [this] {
         manager.NotifyVirtualSelectedParentBlueScoreChanged(
             appmessage::NewVirtualSelectedParentBlueScoreChangedNotificationMessage(5));
       }},
      {"DAA score",
       [](NotificationListener& l) { l.PropagateVirtualDaaScoreChangedNotifications(); },
       [this] {
         manager.NotifyVirtualDaaScoreChanged(
             appmessage::NewVirtualDaaScoreChangedNotificationMessage(6));
       }},
      {"chain changed",
       [](NotificationListener& l) {
         l.PropagateVirtualSelectedParentChainChangedNotifications(true);
       },
       [this] {
         manager.NotifyVirtualSelectedParentChainChanged(
             appmessage::NewVirtualSelectedParentChainChangedNotificationMessage({}, {"a"}, {}));
       }},
      {"UTXOs changed",
       [this](NotificationListener& l) { manager.PropagateUTXOsChangedNotifications(l, {}); },
       [this] { manager.NotifyUTXOsChanged(sampleChanges()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<router::Router>> routers;
    // Clients 0 and 3 read normally and were registered before and after the full and the closed
    // one, so a fan-out that gave up at a failed send could leave one of them without its message.
    for (int i = 0; i < 4; ++i) {
      routers.push_back(listen());
      c.subscribe(*listenerOf(routers.back()));
    }
    // One client never reads: its route is full.
    const auto& full = routers[1]->OutgoingRoute();
    // Filling the route to its capacity makes the notification under test the first message that
    // does not fit; each of these enqueues must still succeed.
    for (int i = 0; i < full->Capacity(); ++i) {
      ASSERT_THAT(
          full->Enqueue(std::make_shared<appmessage::NewBlockTemplateNotificationMessage>()),
          IsOk());
    }
    // One client is gone.
    routers[2]->Close();
    c.notify();
    // One message each: neither the failure for client 1 nor the closed client 2 may end the
    // fan-out or cause a repeated send.
    EXPECT_EQ(drain(*routers[0]).size(), 1u);
    EXPECT_EQ(drain(*routers[3]).size(), 1u);
    // The client that does not read is cut off.
    EXPECT_THAT(
        routers[1]->EnqueueIncomingMessage(std::make_shared<appmessage::GetInfoRequestMessage>()),
        ::testing::Not(IsOk()));
    // Closed routers are removed too, or they would still be registered when the next kind of
    // notification goes out.
    for (const auto& r : routers) manager.RemoveListener(r);
  }
}

TEST(AddressConversions, DecodeAndKeyOrFirstError) {
  auto good = ConvertAddressStringsToUTXOsChangedNotificationAddresses(
      {addressOf(1).text, addressOf(2).text}, params());
  ASSERT_THAT(good, IsOk());
  ASSERT_EQ(good->size(), 2u);
  EXPECT_EQ((*good)[0].Address, addressOf(1).text);
  EXPECT_EQ((*good)[0].ScriptPublicKeyString, addressOf(1).key);
  EXPECT_EQ((*good)[1].ScriptPublicKeyString, addressOf(2).key);

  // The first address is good, yet the call returns an error and no partial list.
  EXPECT_THAT(ConvertAddressStringsToUTXOsChangedNotificationAddresses(
                  {addressOf(1).text, "veltasim:bogus"}, params()),
              ErrorText(::testing::StartsWith("Could not decode address 'veltasim:bogus': ")));
  // An address of another network.
  auto mainnet = util::NewAddressPublicKey(std::vector<std::uint8_t>(32, 1),
                                           domain::dagconfig::MainnetParams().Prefix);
  // The key bytes equal those of test key 1, so the network prefix is the one difference that can
  // cause the rejection.
  ASSERT_THAT(mainnet, IsOk());
  EXPECT_THAT(ConvertAddressStringsToUTXOsChangedNotificationAddresses(
                  {(*mainnet)->EncodeAddress()}, params()),
              ErrorText(::testing::HasSubstr("decoded address is of wrong network")));
}

TEST(AddressConversions, EntriesInRPCForm) {
  const auto key = addressOf(1).key;
  auto entries =
      ConvertUTXOOutpointEntryPairsToUTXOsByAddressesEntries("addr", pairsFor(key, 9, 1));
  ASSERT_EQ(entries.size(), 1u);
  // "addr" is not a decodable address: the conversion passes the text through without looking into
  // it.
  EXPECT_EQ(entries[0].Address, "addr");
  std::string id;
  for (int i = 0; i < 32; ++i) id += "09";
  EXPECT_EQ(entries[0].Outpoint.TransactionID, id);
  ASSERT_TRUE(entries[0].UTXOEntry.has_value());
  EXPECT_EQ(entries[0].UTXOEntry->Amount, 1000u);
  EXPECT_EQ(entries[0].UTXOEntry->BlockDAAScore, 7u);
  EXPECT_EQ(entries[0].UTXOEntry->ScriptPublicKey.Version, 0);
  // The version becomes a field of its own, so two bytes of the key drop out and the rest doubles
  // in length as hex: a key of 36 bytes would give 68 digits.
  EXPECT_EQ(entries[0].UTXOEntry->ScriptPublicKey.Script.size(), 2 * (key.size() - 2));
}

}  // namespace
}  // namespace app::rpc::rpccontext
