// The RPC manager without a network: the handler table, a connection's
// request loop over a bare router, the consensus-events task over a scripted
// event stream, and the handlers' answers that need no component.

#include "app/rpc/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <variant>

#include "app/appmessage/rpc_messages.h"
#include "app/protocol/testsupport/testsupport.h"
#include "app/rpc/handlers.h"
#include "app/rpc/rpccontext/log.h"
#include "app/rpc/rpccontext/notificationmanager.h"
#include "app/rpc/rpchandlers/rpchandlers.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/domain.h"
#include "domain/utxoindex/utxoindex.h"
#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "util/testutil/result_matchers.h"

namespace app::rpc {
namespace {

namespace am = app::appmessage;
namespace externalapi = domain::consensus::model::externalapi;
namespace router = infrastructure::network::netadapter::router;
using app::protocol::testsupport::CountLogLines;
using app::protocol::testsupport::Eventually;
using app::protocol::testsupport::StartLogCapture;
using app::protocol::testsupport::WaitForLogLine;
using domain::consensus::testharness::Harness;
using util::testutil::IsOk;

// Debug level lets lines logged at debug and above reach the capture, which the log assertions
// below search by text.
void startLog() {
  StartLogCapture();
  rpccontext::Log().SetLevel(infrastructure::logger::LevelDebug);
}

// Builds the smallest context the handlers and tasks can run on. The domain, the connection and
// address managers and the UTXO index stay unset, so code that should stop early must not reach
// them. The context and its notification manager are given `params` as a raw pointer, which must
// outlive them.
std::shared_ptr<rpccontext::Context> newContext(domain::dagconfig::Params* params) {
  auto context = std::make_shared<rpccontext::Context>();
  context->Config.Flags = std::make_shared<infrastructure::config::Flags>();
  context->Config.Flags->NetworkFlags.ActiveNetParams = params;
  context->NotificationManager = std::make_shared<rpccontext::NotificationManager>(params);
  context->ShutDownChan = std::make_shared<util::sync::OneShotSignal>();
  return context;
}

// Gives null when no message comes within the limit, so a caller that needs one must test for null
// before using it. The long default suits answers made on another task; it costs time only when
// the answer is missing.
am::MessagePtr next(router::Router& r, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto m = r.OutgoingRoute()->DequeueWithTimeout(limit);
  return m ? *m : nullptr;
}

// Stops at the first millisecond without a message. Call it once the senders have finished,
// usually after WaitForTasks; with a sender still running, a short pause would look like the end
// and the rest would be missed.
std::vector<am::MessagePtr> drain(router::Router& r) {
  std::vector<am::MessagePtr> out;
  while (auto m = next(r, std::chrono::milliseconds(1))) out.push_back(m);
  return out;
}

TEST(HandlerTable, ThirtyNineCommandsAndTheirResponses) {
  // The command numbers are written out instead of taken from the message constants, so adding,
  // removing or renumbering a command in the table fails here until this list is changed too.
  const std::set<std::uint32_t> codes = {
      43, 45, 47, 50, 53, 55, 57,  59,  61,  63,  65,  68,  70,  72,  74,  76,  78,  80,  82, 86,
      88, 90, 92, 95, 97, 99, 101, 103, 106, 108, 110, 112, 115, 117, 119, 122, 124, 127, 129};
  std::set<std::uint32_t> table;
  for (const auto& [command, _] : Handlers()) table.insert(command.Value());
  EXPECT_EQ(table, codes);

  // The two commands the node does not serve answer their own response,
  // with the error, whatever the request holds.
  domain::dagconfig::Params params = domain::dagconfig::SimnetParams();
  auto context = newContext(&params);
  auto r = router::NewRouter("table");
  for (const auto code : {70u, 90u}) {
    const auto handler = Handlers().at(am::MessageCommand(code));
    // The null request would crash a handler that read it. A response's command is its request's
    // plus one, so 70 must answer with 71 and 90 with 91.
    auto response = handler(*context, r, nullptr);
    ASSERT_THAT(response, IsOk());
    EXPECT_EQ((*response)->Command().Value(), code + 1);
  }
}

// Runs a manager over bare routers. With a null event channel there is no consensus-events task,
// so WaitForTasks waits just for the request tasks. A request task lives as long as its router is
// open, so the destructor closes every router before waiting; in the other order the wait would
// not return.
struct RequestLoopTest : ::testing::Test {
  RequestLoopTest() { startLog(); }
  ~RequestLoopTest() override {
    // A test may already have closed its router, as AClosedConnectionEndsQuietly does, so closing
    // twice has to be harmless.
    for (const auto& r : routers) r->Close();
    manager.WaitForTasks();
  }
  std::shared_ptr<router::Router> connect(const std::string& name) {
    auto r = router::NewRouter(name);
    manager.routerInitializer(r, nullptr);
    routers.push_back(r);
    return r;
  }

  // The order of these members matters: the context points at `params` and the manager is built
  // from the context. Members are initialized from top to bottom and destroyed in reverse, so each
  // one outlives those that depend on it.
  domain::dagconfig::Params params = domain::dagconfig::SimnetParams();
  std::shared_ptr<rpccontext::Context> context = newContext(&params);
  Manager manager{context, nullptr};
  std::vector<std::shared_ptr<router::Router>> routers;
};

TEST_F(RequestLoopTest, RequestsAreAnsweredInOrder) {
  auto r = connect("ordered");
  // Checked without waiting: the initializer registers the listener before it returns, not later
  // on the request task.
  EXPECT_EQ(context->NotificationManager->ListenerCount(), 1u);
  // Only the table's commands have a route.
  EXPECT_EQ(r->CountIncomingRoutes().Commands, 39u);
  // All commands share one route, and so one queue. That queue is what makes the order of the
  // answers follow the order of the requests; a route per command would lose the order between
  // different commands.
  EXPECT_EQ(r->CountIncomingRoutes().Routes, 1u);
  std::vector<am::MessageCommand> sent;
  // Queues all ten requests before reading any answer. The remainder of i by 3 mixes three
  // commands: i = 0, 3, 6 and 9 ask for the network, 1, 4 and 7 for a conflict resolution, 2, 5
  // and 8 for a block. Neighbours always differ, so two swapped answers would show.
  for (int i = 0; i < 10; ++i) {
    am::MessagePtr request;
    switch (i % 3) {
      case 0:
        request = std::make_shared<am::GetCurrentNetworkRequestMessage>();
        break;
      case 1:
        request = am::NewResolveFinalityConflictRequestMessage("");
        break;
      default:
        request = am::NewGetBlockRequestMessage("", false);
    }
    sent.push_back(request->Command());
    ASSERT_THAT(r->EnqueueIncomingMessage(request), IsOk());
  }
  // Answers are matched by position alone. A request that got no answer would shift the later ones
  // and leave the last wait with null.
  for (const auto& command : sent) {
    auto response = next(*r);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->Command().Value(), command.Value() + 1);
    if (command == am::CmdGetCurrentNetworkRequestMessage) {
      EXPECT_EQ(static_cast<const am::GetCurrentNetworkResponseMessage&>(*response).CurrentNetwork,
                "Simnet");
    }
  }
}

TEST_F(RequestLoopTest, AClosedConnectionEndsQuietly) {
  auto r = connect("closing");
  r->Close();
  // The request task removes the listener after it notices the closed router, so the count drops
  // some time after Close returns and has to be polled.
  EXPECT_TRUE(Eventually([&] { return context->NotificationManager->ListenerCount() == 0; }));
  manager.WaitForTasks();
  // Counted after the tasks have ended, since a line logged later would be missed. An ordinary
  // close must not be reported under the route's name, as a client that does not read is in the
  // next test.
  EXPECT_EQ(CountLogLines("closing - outgoing"), 0u);
}

TEST_F(RequestLoopTest, AClientThatDoesNotReadIsDisconnected) {
  auto quiet = connect("quiet");
  auto other = connect("other");
  const auto& out = quiet->OutgoingRoute();
  // Fills the outgoing route to exactly its capacity: every one of these messages fits, and the
  // answer to the single request below is the first that finds no room.
  for (int i = 0; i < out->Capacity(); ++i) {
    ASSERT_THAT(out->Enqueue(std::make_shared<am::NewBlockTemplateNotificationMessage>()), IsOk());
  }
  ASSERT_THAT(
      quiet->EnqueueIncomingMessage(std::make_shared<am::GetCurrentNetworkRequestMessage>()),
      IsOk());
  EXPECT_TRUE(
      WaitForLogLine("RPC client quiet - outgoing does not read its responses. Disconnecting..."));
  // The log line can appear before the router is closed, so this keeps offering requests until one
  // is refused. Those accepted in the meantime do no harm.
  EXPECT_TRUE(Eventually([&] {
    return !quiet->EnqueueIncomingMessage(std::make_shared<am::GetInfoRequestMessage>());
  }));
  // The others are still served.
  ASSERT_THAT(
      other->EnqueueIncomingMessage(std::make_shared<am::GetCurrentNetworkRequestMessage>()),
      IsOk());
  EXPECT_NE(next(*other), nullptr);
}

// Handlers answered without touching any component.
struct HandlerAnswersTest : ::testing::Test {
  // Calls the handlers directly, without a manager, a request task or a route lookup, so each
  // answer is ready when `call` returns.
  HandlerAnswersTest() { startLog(); }
  am::MessagePtr call(rpchandlers::HandlerFunc handler, const am::MessagePtr& request) {
    auto response = handler(*context, r, request);
    // A handler can fail in two ways. An error in its result is unexpected here and stops the
    // test; a refusal meant for the client travels in the Error field of a successful response,
    // which errorOf reads.
    QEL_CHECK(response.has_value(), "handler error: %s", response.error().Message());
    return *response;
  }
  template <typename Response>
  std::string errorOf(const am::MessagePtr& response) {
    const auto& e = static_cast<const Response&>(*response).Error;
    return e ? e->Message : "<none>";
  }

  domain::dagconfig::Params params = domain::dagconfig::SimnetParams();
  std::shared_ptr<rpccontext::Context> context = newContext(&params);
  std::shared_ptr<router::Router> r = router::NewRouter("answers");
};

TEST_F(HandlerAnswersTest, SafeRPCRefusesTheFiveStateChangingCommands) {
  context->Config.Flags->SafeRPC = true;
  struct refusal {
    const char* command;
    rpchandlers::HandlerFunc handler;
    am::MessagePtr request;
    // Each response type has its own Error field, so every case carries a function that knows
    // which type to cast to. This lets one loop check them all.
    std::function<std::string(const am::MessagePtr&)> error;
  };
  const std::vector<refusal> cases = {
      {"AddPeer", rpchandlers::HandleAddPeer, am::NewAddPeerRequestMessage("127.0.0.1", false),
       [this](const am::MessagePtr& m) { return errorOf<am::AddPeerResponseMessage>(m); }},
      {"Ban", rpchandlers::HandleBan, am::NewBanRequestMessage("127.0.0.1"),
       [this](const am::MessagePtr& m) { return errorOf<am::BanResponseMessage>(m); }},
      {"Unban", rpchandlers::HandleUnban, am::NewUnbanRequestMessage("127.0.0.1"),
       [this](const am::MessagePtr& m) { return errorOf<am::UnbanResponseMessage>(m); }},
      {"ShutDown", rpchandlers::HandleShutDown, std::make_shared<am::ShutDownRequestMessage>(),
       [this](const am::MessagePtr& m) { return errorOf<am::ShutDownResponseMessage>(m); }},
      {"ResolveFinalityConflict", rpchandlers::HandleResolveFinalityConflict,
       am::NewResolveFinalityConflictRequestMessage(""),
       [this](const am::MessagePtr& m) {
         return errorOf<am::ResolveFinalityConflictResponseMessage>(m);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The context has no connection or address manager: a refusal that
    // went on would crash here.
    auto response = call(c.handler, c.request);
    EXPECT_EQ(c.error(response),
              std::string(c.command) + " RPC command called while node in safe RPC mode");
    EXPECT_TRUE(WaitForLogLine(std::string(c.command) +
                               " RPC command called while node in safe RPC mode -- ignoring."));
  }
  // An accepted shutdown fires the signal about a second after its answer. Waiting 1.5 seconds
  // therefore catches a refusal that still started the delay; checking at once would pass either
  // way.
  EXPECT_FALSE(context->ShutDownChan->WaitFor(std::chrono::milliseconds(1500)));
  // The queries still answer.
  auto network = call(rpchandlers::HandleGetCurrentNetwork,
                      std::make_shared<am::GetCurrentNetworkRequestMessage>());
  EXPECT_EQ(static_cast<const am::GetCurrentNetworkResponseMessage&>(*network).CurrentNetwork,
            "Simnet");
}

TEST_F(HandlerAnswersTest, BadIPsAndAddresses) {
  struct ipCase {
    const char* ip;
    const char* want;
  };
  const std::vector<ipCase> cases = {
      {"[::1]",
       "Could not parse IP (try to remove \u201c[\u201d and \u201c]\u201d symbols): [::1]"},
      {"", "Could not parse IP: "},
      {"1.2.3.400", "Could not parse IP: 1.2.3.400"},
      {"127.0.0.1:16611", "Could not parse IP: 127.0.0.1:16611"},
      {"not an ip", "Could not parse IP: not an ip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(errorOf<am::BanResponseMessage>(
                  call(rpchandlers::HandleBan, am::NewBanRequestMessage(c.ip))),
              c.want);
    EXPECT_EQ(errorOf<am::UnbanResponseMessage>(
                  call(rpchandlers::HandleUnban, am::NewUnbanRequestMessage(c.ip))),
              c.want);
  }
  // AddPeer takes an address instead of a bare IP and has its own message. Only its beginning is
  // compared, because the rest is the parser's own text.
  EXPECT_THAT(errorOf<am::AddPeerResponseMessage>(
                  call(rpchandlers::HandleAddPeer, am::NewAddPeerRequestMessage("[::1", false))),
              ::testing::StartsWith("Could not parse address: "));
}

TEST_F(HandlerAnswersTest, ShutDownFiresTheSignalASecondAfterItsAnswer) {
  // Taken before the first request, so the time measured at the end covers the whole delay.
  const auto start = std::chrono::steady_clock::now();
  auto first = call(rpchandlers::HandleShutDown, std::make_shared<am::ShutDownRequestMessage>());
  auto second = call(rpchandlers::HandleShutDown, std::make_shared<am::ShutDownRequestMessage>());
  EXPECT_EQ(errorOf<am::ShutDownResponseMessage>(first), "<none>");
  EXPECT_EQ(errorOf<am::ShutDownResponseMessage>(second), "<none>");
  // Holds as long as both calls return within the delay. The second request arrives while the
  // first is pending and is answered the same way, without an error.
  EXPECT_FALSE(context->ShutDownChan->Fired());
  EXPECT_TRUE(WaitForLogLine("ShutDown RPC called."));
  ASSERT_TRUE(context->ShutDownChan->WaitFor(std::chrono::seconds(10)));
  // Slightly below one second, to tolerate small differences in timing while still failing if the
  // signal fires right after the answer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

// The harness's consensus as the domain's active one; nothing else of a
// domain is used by the events task.
class harnessDomain final : public domain::Domain {
 public:
  // The shared pointer is built with an empty owner: it points at the harness's consensus but
  // never deletes it. The harness must therefore outlive this domain and every copy of the
  // pointer.
  explicit harnessDomain(Harness& h) : consensus_(std::shared_ptr<void>(), &h.Consensus()) {}
  util::errors::Result<void> CommitStagingConsensus() override { return unsupported(); }
  ConsensusPtr Consensus() override { return consensus_; }
  std::shared_ptr<externalapi::ConsensusEventsChannel> ConsensusEventsChannel() override {
    // The tests hand their own channel to the manager, so nothing needs one from the domain.
    return nullptr;
  }
  util::errors::Result<void> DeleteStagingConsensus() override { return unsupported(); }
  util::errors::Result<void> InitStagingConsensusWithoutGenesis() override { return unsupported(); }
  domain::miningmanager::MiningManager& MiningManager() override {
    // Stops the test at once if the events task starts to use a part of the domain it is not
    // expected to need.
    QEL_FATAL("no mining manager in this test");
  }
  ConsensusPtr StagingConsensus() override { QEL_FATAL("no staging consensus in this test"); }
  domain::consensusreference::ConsensusReference ConsensusReference() override {
    QEL_FATAL("no consensus reference in this test");
  }

 private:
  static util::errors::Error unsupported() { return util::errors::Error::New("unsupported"); }
  ConsensusPtr consensus_;
};

// Puts a scripted channel between the harness and the manager. Blocks mined on the harness leave
// their events in its own channel, and each test chooses which of them to forward, drop or
// replace, so it can create a gap while the consensus itself stays complete.
struct EventsTest : ::testing::Test {
  EventsTest() {
    startLog();
    context = newContext(&params);
    context->Domain = &dom;
    context->Config.Flags->UTXOIndex = true;
    auto index = domain::utxoindex::New(reference, tempDB.db);
    QEL_CHECK(index.has_value(), "cannot open the UTXO index");
    context->UTXOIndex = std::move(*index);
    // Clears what the harness published during setup, so that only events a test causes can be
    // forwarded.
    dropHarnessEvents();
  }

  void dropHarnessEvents() {
    while (h.Events()->TryReceive()) {
    }
  }
  void forwardHarnessEvents() {
    while (auto event = h.Events()->TryReceive()) ASSERT_TRUE(events->Publish(std::move(*event)));
  }
  // Subscribes to everything.
  std::shared_ptr<router::Router> subscriber() {
    // A bare router with no reader: notifications collect in its outgoing route until the test
    // drains them. A test must stay below the route's capacity, because a client with a full route
    // is skipped and disconnected.
    auto r = router::NewRouter("subscriber");
    context->NotificationManager->AddListener(r);
    auto l = *context->NotificationManager->Listener(r);
    l->PropagateBlockAddedNotifications();
    l->PropagatePruningPointUTXOSetOverrideNotifications();
    l->PropagateVirtualDaaScoreChangedNotifications();
    l->PropagateVirtualSelectedParentBlueScoreChangedNotifications();
    l->PropagateVirtualSelectedParentChainChangedNotifications(true);
    context->NotificationManager->PropagateUTXOsChangedNotifications(*l, {});
    return r;
  }
  // Collects the outpoints the index holds for the wallet's script. virtualSet filters the virtual
  // UTXO set by the same script, so the two sets can be compared directly; amounts are not part of
  // the comparison.
  std::set<externalapi::DomainOutpoint> indexed() {
    auto utxos = context->UTXOIndex->UTXOs(h.WalletScript());
    QEL_CHECK(utxos.has_value(), "index read: %s", utxos.error().Message());
    std::set<externalapi::DomainOutpoint> out;
    for (const auto& [outpoint, _] : *utxos) out.insert(outpoint);
    return out;
  }
  std::set<externalapi::DomainOutpoint> virtualSet() {
    auto set = h.VirtualUTXOSet();
    QEL_CHECK(set.has_value(), "virtual read");
    std::set<externalapi::DomainOutpoint> out;
    for (const auto& [outpoint, value] : *set) {
      if (value.scriptPublicKey == h.WalletScript()) out.insert(outpoint);
    }
    return out;
  }
  static std::vector<std::uint32_t> commandsOf(const std::vector<am::MessagePtr>& messages) {
    std::vector<std::uint32_t> out;
    for (const auto& m : messages) out.push_back(m->Command().Value());
    return out;
  }

  // Later members point into earlier ones: the domain and the slot at the harness's consensus, the
  // reference at the slot. Keep this order, or they would be built from members that do not exist
  // yet.
  Harness h;
  harnessDomain dom{h};
  domain::consensusreference::ConsensusSlot slot{
      std::shared_ptr<externalapi::Consensus>(std::shared_ptr<void>(), &h.Consensus())};
  domain::consensusreference::ConsensusReference reference{&slot};
  infrastructure::db::database::testfixtures::TempLevelDB tempDB;
  domain::dagconfig::Params params = h.Params();
  std::shared_ptr<rpccontext::Context> context;
  std::shared_ptr<externalapi::ConsensusEventsChannel> events =
      std::make_shared<externalapi::ConsensusEventsChannel>();
};

TEST_F(EventsTest, NotificationsAndAResetAfterLostEvents) {
  auto r = subscriber();
  auto silent = router::NewRouter("silent");
  context->NotificationManager->AddListener(silent);
  // The manager's destructor does not wait for the events task, which uses the domain and the
  // index of this fixture. Each test must therefore close `events` and call WaitForTasks before it
  // returns.
  Manager manager(context, events);

  auto first = h.MineAndInsert();
  ASSERT_THAT(first, IsOk());
  for (int i = 0; i < 3; ++i) ASSERT_THAT(h.MineAndInsert(), IsOk());
  forwardHarnessEvents();
  // Blocks whose events never arrive, then the gap is reported.
  for (int i = 0; i < 3; ++i) ASSERT_THAT(h.MineAndInsert(), IsOk());
  dropHarnessEvents();
  ASSERT_TRUE(
      events->Publish(std::make_shared<externalapi::EventsLost>(externalapi::EventsLost{6})));
  auto last = h.MineAndInsert();
  ASSERT_THAT(last, IsOk());
  forwardHarnessEvents();
  // Closing does not discard what is already queued: the task handles the remaining events and
  // then ends. After the wait, the drained list is complete and the index no longer changes.
  events->Close();
  manager.WaitForTasks();

  const auto sent = drain(*r);
  const auto commands = commandsOf(sent);
  const auto count = [&](am::MessageCommand c) {
    return std::count(commands.begin(), commands.end(), c.Value());
  };
  // Four blocks before the gap and one after it make five. The three blocks in the gap are not
  // announced afterwards; the single override notification is what tells clients to read the UTXO
  // set again.
  EXPECT_EQ(count(am::CmdBlockAddedNotificationMessage), 5);
  EXPECT_EQ(count(am::CmdPruningPointUTXOSetOverrideNotificationMessage), 1);
  EXPECT_GE(count(am::CmdUTXOsChangedNotificationMessage), 1);
  EXPECT_GE(count(am::CmdVirtualDaaScoreChangedNotificationMessage), 2);
  EXPECT_GE(count(am::CmdVirtualSelectedParentBlueScoreChangedNotificationMessage), 2);
  EXPECT_GE(count(am::CmdVirtualSelectedParentChainChangedNotificationMessage), 2);
  // The block-added notification carries the block with its verbose data.
  const auto& added = static_cast<const am::BlockAddedNotificationMessage&>(*sent.front());
  // A block is announced before the notifications about the virtual change it caused, so the first
  // message must be the first block.
  ASSERT_EQ(sent.front()->Command(), am::CmdBlockAddedNotificationMessage);
  ASSERT_TRUE(added.Block.VerboseData.has_value());
  EXPECT_EQ(added.Block.VerboseData->Hash,
            domain::consensus::utils::consensushashing::HeaderHash(*first->Header).String());
  ASSERT_FALSE(added.Block.Transactions.empty());
  EXPECT_TRUE(added.Block.Transactions[0].VerboseData.has_value());
  // The override comes between the first block's notifications and the
  // last's.
  const auto override = std::find(commands.begin(), commands.end(),
                                  am::CmdPruningPointUTXOSetOverrideNotificationMessage.Value());
  EXPECT_NE(std::find(commands.begin(), override, am::CmdBlockAddedNotificationMessage.Value()),
            override);
  EXPECT_NE(std::find(override, commands.end(), am::CmdBlockAddedNotificationMessage.Value()),
            commands.end());

  // The index missed three change sets and still matches the virtual.
  EXPECT_EQ(indexed(), virtualSet());
  // A listener that subscribed to nothing receives nothing, even while another one is being
  // notified.
  EXPECT_TRUE(drain(*silent).empty());
}

TEST_F(EventsTest, WithoutTheIndexNoUTXONotificationsAndNoOverride) {
  // Done before the manager is created, because its task reads the same context from then on.
  context->UTXOIndex.reset();
  context->Config.Flags->UTXOIndex = false;
  auto r = subscriber();
  Manager manager(context, events);
  ASSERT_THAT(h.MineAndInsert(), IsOk());
  forwardHarnessEvents();
  ASSERT_TRUE(
      events->Publish(std::make_shared<externalapi::EventsLost>(externalapi::EventsLost{1})));
  events->Close();
  manager.WaitForTasks();
  // Without an index the hook still reports success. It runs before the drain, so a notification
  // sent by it would be counted below.
  EXPECT_THAT(manager.NotifyPruningPointUTXOSetOverride(), IsOk());

  const auto commands = commandsOf(drain(*r));
  EXPECT_EQ(
      std::count(commands.begin(), commands.end(), am::CmdUTXOsChangedNotificationMessage.Value()),
      0);
  EXPECT_EQ(std::count(commands.begin(), commands.end(),
                       am::CmdPruningPointUTXOSetOverrideNotificationMessage.Value()),
            0);
  // The one mined block changes the score once, and the report of lost events adds no score
  // notification of its own.
  EXPECT_EQ(std::count(commands.begin(), commands.end(),
                       am::CmdVirtualDaaScoreChangedNotificationMessage.Value()),
            1);
}

TEST_F(EventsTest, NoBlockBuiltWithoutSubscribersAndTheHooks) {
  auto r = router::NewRouter("template");
  context->NotificationManager->AddListener(r);
  auto l = *context->NotificationManager->Listener(r);
  l->PropagateNewBlockTemplateNotifications();
  l->PropagatePruningPointUTXOSetOverrideNotifications();
  Manager manager(context, events);

  // Nobody asked for blocks: a new block costs no RPC block.
  auto unknown = h.BuildBlock({});
  ASSERT_THAT(unknown, IsOk());
  // The block was built but never inserted, so the active consensus does not know it. This
  // listener did not subscribe to blocks, so the event must produce no message.
  ASSERT_TRUE(events->Publish(std::make_shared<externalapi::BlockAdded>(
      externalapi::BlockAdded{std::make_shared<externalapi::DomainBlock>(*unknown)})));
  EXPECT_THAT(manager.NotifyNewBlockTemplate(), IsOk());
  EXPECT_THAT(manager.NotifyPruningPointUTXOSetOverride(), IsOk());
  events->Close();
  manager.WaitForTasks();
  // The whole list is compared, order included. Both hooks run one after the other on this thread
  // and queue their notification before returning, so the template comes first whenever the task
  // handles the block event.
  EXPECT_EQ(
      commandsOf(drain(*r)),
      (std::vector<std::uint32_t>{am::CmdNewBlockTemplateNotificationMessage.Value(),
                                  am::CmdPruningPointUTXOSetOverrideNotificationMessage.Value()}));
}

TEST_F(EventsTest, ABlockOutsideTheActiveDAGIsNotAnnounced) {
  auto r = subscriber();
  Manager manager(context, events);
  // As the staging consensus of a download publishes its blocks.
  auto unknown = h.BuildBlock({});
  ASSERT_THAT(unknown, IsOk());
  ASSERT_TRUE(events->Publish(std::make_shared<externalapi::BlockAdded>(
      externalapi::BlockAdded{std::make_shared<externalapi::DomainBlock>(*unknown)})));
  events->Close();
  manager.WaitForTasks();
  // This subscriber did ask for blocks, so the silence comes from the block being unknown to the
  // active consensus. The wait above ensures the event was handled before the route is found
  // empty.
  EXPECT_TRUE(drain(*r).empty());
}

}  // namespace
}  // namespace app::rpc
