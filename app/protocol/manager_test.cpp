// Whole connections over real gRPC on loopback: two in-process nodes, and a
// scripted peer that misbehaves in every way the table below lists.

#include "app/protocol/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/protocol/flows/handshake/handshake.h"
#include "app/protocol/testsupport/testsupport.h"
#include "infrastructure/logger/backend.h"
#include "util/testutil/process.h"
#include "util/testutil/result_matchers.h"

namespace app::protocol {
namespace {

namespace am = app::appmessage;
using testsupport::Eventually;
using testsupport::Node;
using testsupport::NodeOptions;
using testsupport::ScriptedPeer;
using util::testutil::ErrorText;
using util::testutil::IsOk;

// Gives null for no peer and also for two or more, so polling on it waits for exactly one. Callers
// that dereference the result have to wait or assert first.
std::shared_ptr<peer::Peer> onlyPeer(Node& node) {
  auto peers = node.ProtocolManager().Peers();
  return peers.size() == 1 ? peers[0] : nullptr;
}

TEST(ProtocolManagerTest, TwoNodesBecomeReadyAndPing) {
  Node a;
  Node b;
  ASSERT_THAT(b.Connect(a.Address()), IsOk());
  // Each node adds the other on its own task, so one side can be ready before the other and both
  // have to be awaited.
  ASSERT_TRUE(Eventually([&] { return onlyPeer(a) && onlyPeer(b); }));
  for (Node* n : {&a, &b}) {
    auto p = onlyPeer(*n);
    EXPECT_EQ(p->ProtocolVersion(), 5u);
    EXPECT_EQ(p->AdvertisedProtocolVersion(), 5u);
    EXPECT_EQ(p->UserAgent(), "/veltad:0.0.1/veltad:0.0.1/");
    // The ID a node holds for its peer must be the one the other node's adapter has, which shows
    // that the two Versions were exchanged and not mixed up.
    EXPECT_EQ(p->ID()->String(), (n == &a ? b : a).Adapter().ID().String());
    // The address exchange has ended: its route is gone.
    ASSERT_TRUE(Eventually([&] {
      // The count starts at 39 commands on 19 routes and drops by one each when the one-time
      // address flow removes its route. A route may take several commands, hence fewer routes than
      // commands.
      const auto counts = p->Connection()->Router()->CountIncomingRoutes();
      return counts.Commands == 38 && counts.Routes == 18;
    }));
    // Pings on the short period give a duration.
    EXPECT_TRUE(Eventually([&] { return p->LastPingDuration() > util::mstime::Duration(0); }));
  }
  // Only b dialled, so exactly one of the two sees its peer as outbound.
  EXPECT_TRUE(onlyPeer(a)->IsOutbound() != onlyPeer(b)->IsOutbound());
}

TEST(ProtocolManagerTest, TheRoutesOfAReadyPeerBeforeAndAfterTheAddressExchange) {
  NodeOptions options;
  options.Timing.FlowWait = std::chrono::seconds(10);
  Node node(options);
  ScriptedPeer peer(node.Address(), false);
  ASSERT_TRUE(peer.Handshake(ScriptedPeer::VersionFor(node)));
  ASSERT_TRUE(Eventually([&] { return onlyPeer(node) != nullptr; }));
  auto p = onlyPeer(node);
  // The node asks for addresses from a flow, and flows start after the handshake routes are
  // removed. Once the request has arrived the counts are settled and can be read without polling.
  ASSERT_TRUE(peer.Expect(am::CmdRequestAddresses));
  auto counts = p->Connection()->Router()->CountIncomingRoutes();
  EXPECT_EQ(counts.Commands, 39u);
  EXPECT_EQ(counts.Routes, 19u);
  // An empty list is a valid answer and ends the one-time flow, which takes the counts from 39 and
  // 19 to 38 and 18.
  ASSERT_TRUE(peer.Send(*am::NewMsgAddresses({})));
  EXPECT_TRUE(Eventually([&] {
    const auto c = p->Connection()->Router()->CountIncomingRoutes();
    return c.Commands == 38 && c.Routes == 18;
  }));
  // The node serves the peer's own request, again and again.
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(peer.Send(*am::NewMsgRequestAddresses(false, std::nullopt)));
    EXPECT_TRUE(peer.Expect(am::CmdAddresses));
  }
  // And answers its pings (while the peer leaves the node's unanswered,
  // which ends the connection soon after).
  ASSERT_TRUE(peer.Send(*am::NewMsgPing(77)));
  auto pong = peer.Expect(am::CmdPong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(static_cast<const am::MsgPong&>(*pong).Nonce, 77u);
}

TEST(ProtocolManagerTest, TheVersionTheNodeSends) {
  {
    NodeOptions options;
    // The comments end up in one pair of parentheses after the last agent name, separated by a
    // semicolon: a and b give (a; b).
    options.UserAgentComments = {"a", "b"};
    Node node(options);
    ScriptedPeer peer(node.Address());
    auto version = peer.Expect(am::CmdVersion);
    ASSERT_TRUE(version);
    const auto& v = static_cast<const am::MsgVersion&>(*version);
    EXPECT_EQ(v.UserAgent, "/veltad:0.0.1/veltad:0.0.1(a; b)/");
    EXPECT_EQ(v.ProtocolVersion, 5u);
    EXPECT_EQ(v.Services.Value(), 0x25u);
    EXPECT_EQ(v.Network, node.Config().NetParams().Name);
    EXPECT_TRUE(v.ID.IsEqual(node.Adapter().ID()));
    EXPECT_FALSE(v.SubnetworkID.has_value());
    EXPECT_FALSE(v.DisableRelayTx);
  }
  {
    // Listening nowhere, the node has no local address to offer.
    NodeOptions options;
    options.Listen = false;
    Node node(options);
    // No peer can reach a node that does not listen, so the Version is built directly for a peer
    // on a fake connection. The address is still present, but with port 0 and four zero bytes.
    auto p = std::make_shared<peer::Peer>(testsupport::FakeNetConnection());
    auto v = flows::handshake::BuildVersion(node.ProtocolManager().Context(), *p);
    ASSERT_TRUE(v->Address.has_value());
    EXPECT_EQ(v->Address->Port, 0u);
    EXPECT_EQ(v->Address->IP, std::vector<std::uint8_t>(4, 0));
  }
}

TEST(ProtocolManagerTest, AnyProtocolVersionButFiveIsRefusedAtStart) {
  struct kase {
    std::uint32_t version;
    const char* text;
  };
  for (const kase c : {kase{4, "configured protocol version 4 is obsolete"},
                       kase{6, "6 is a non existing protocol version"}}) {
    Node node;
    auto cfg = node.Config();
    // The flags are held by pointer, so they are copied before the change; otherwise the running
    // node's own configuration would change with them.
    cfg.Flags = std::make_shared<infrastructure::config::Flags>(*cfg.Flags);
    cfg.Flags->ProtocolVersion = c.version;
    // The null arguments are acceptable because the version is refused before they are used.
    EXPECT_THAT(NewManager(cfg, nullptr, node.Adapter(), nullptr, nullptr), ErrorText(c.text));
  }
}

// What a misbehaving peer does after it opened its stream.
using script = std::function<void(ScriptedPeer&, Node&)>;

// Brings the peer to the point where its flows run and then lets it misbehave. A failed assertion
// returns from this helper only, so the misbehaviour is skipped and the caller goes on.
void handshakeThen(ScriptedPeer& peer, Node& node, const std::function<void()>& then) {
  ASSERT_TRUE(peer.Handshake(ScriptedPeer::VersionFor(node)));
  // Ready has been exchanged once the handshake's routes are gone.
  ASSERT_TRUE(Eventually([&] {
    auto p = onlyPeer(node);
    // With the three handshake commands still routed the count is 42, and it is 38 after the
    // address exchange. So 39 means that Ready is done and the node's address request is still
    // unanswered.
    return p && p->Connection()->Router()->CountIncomingRoutes().Commands == 39;
  }));
  then();
}

// One way to misbehave and what the node must do about it. The ban field tells whether the error
// asks for a ban, which takes effect only on a node with banning on.
struct refusal {
  const char* name;
  script run;
  bool ban;
  // The reject's reason, or its beginning.
  const char* reason;
  // Null where no particular log line is expected.
  const char* logged;
  // A bad message ends the stream at once, so the reject queued for it
  // never leaves.
  bool rejectArrives = true;
};

std::vector<refusal> refusals() {
  // Makes a script that sends a Version valid for this node except for one change, so that the
  // refusal can only come from the changed field.
  auto withVersion = [](std::function<void(am::MsgVersion&, Node&)> change) {
    return [change](ScriptedPeer& peer, Node& node) {
      auto v = ScriptedPeer::VersionFor(node);
      change(*v, node);
      ASSERT_TRUE(peer.Send(*v));
    };
  };
  return {
      {"wrong network", withVersion([](am::MsgVersion& v, Node&) { v.Network = "qel-othernet"; }),
       true, "wrong network", "wrong network"},
      {"connected to self",
       withVersion([](am::MsgVersion& v, Node& node) { v.ID = node.Adapter().ID(); }), false, "",
       "connected to self"},
      {"version 4", withVersion([](am::MsgVersion& v, Node&) { v.ProtocolVersion = 4; }), false, "",
       "protocol version must be 5 or greater"},
      {"a subnetwork ID", withVersion([](am::MsgVersion& v, Node&) {
         v.SubnetworkID = peer::externalapi::DomainSubnetworkID();
       }),
       true, "partial nodes are not allowed", "partial nodes are not allowed"},
      {"an inv before the handshake",
       [](ScriptedPeer& peer, Node&) {
         // Before the handshake is over the router has no route for inventories, so this fails on
         // the missing route and not in a flow.
         ASSERT_TRUE(peer.Send(*am::NewMsgInvBlock(peer::externalapi::DomainHash())));
       },
       true, "received bad message", "received bad message", false},
      {"a second Version",
       [](ScriptedPeer& peer, Node& node) {
         // The Version itself is correct; it is bad only because its route was removed after
         // Ready.
         handshakeThen(peer, node,
                       [&] { ASSERT_TRUE(peer.Send(*ScriptedPeer::VersionFor(node))); });
       },
       true, "received bad message", "received bad message", false},
      {"Addresses after the exchange",
       [](ScriptedPeer& peer, Node& node) {
         handshakeThen(peer, node, [&] {
           ASSERT_TRUE(peer.Expect(am::CmdRequestAddresses));
           ASSERT_TRUE(peer.Send(*am::NewMsgAddresses({})));
           auto p = onlyPeer(node);
           // The second Addresses must wait until the one-time flow has removed its route. Sent
           // earlier, it could still be queued there and be ignored.
           ASSERT_TRUE(Eventually(
               [&] { return p->Connection()->Router()->CountIncomingRoutes().Commands == 38; }));
           ASSERT_TRUE(peer.Send(*am::NewMsgAddresses({})));
         });
       },
       true, "received bad message", "received bad message", false},
      {"command 28",
       [](ScriptedPeer& peer, Node& node) {
         // No flow registers a route for this command, so it is a bad message even from a ready
         // peer.
         handshakeThen(peer, node, [&] { ASSERT_TRUE(peer.Send(am::MsgBlockWithTrustedData())); });
       },
       true, "received bad message", "received bad message", false},
      {"a wrong pong nonce",
       [](ScriptedPeer& peer, Node& node) {
         // The peer takes the node's ping and answers with the nonce plus one, which cannot match.
         handshakeThen(peer, node, [&] {
           auto ping = peer.Expect(am::CmdPing);
           ASSERT_TRUE(ping);
           ASSERT_TRUE(
               peer.Send(*am::NewMsgPong(static_cast<const am::MsgPing&>(*ping).Nonce + 1)));
         });
       },
       true, "nonce mismatch between ping and pong", "nonce mismatch between ping and pong"},
      {"a reject",
       [](ScriptedPeer& peer, Node& node) {
         handshakeThen(peer, node, [&] { ASSERT_TRUE(peer.Send(*am::NewMsgReject("x"))); });
       },
       false, "", "got reject message: `x`"},
      {"a silent peer", [](ScriptedPeer&, Node&) {}, false, "", "timeout expired"},
      {"a full route",
       [](ScriptedPeer& peer, Node&) {
         // One VerAck is read; the rest fill the route past its 200.
         for (int i = 0; i < 260; i++) {
           // A failed send means the node has already closed the stream, which is what the case is
           // after. With one message read and 200 queued, the 202nd finds the route full, and 260
           // leaves a margin.
           if (!peer.Send(*am::NewMsgVerAck())) break;
         }
       },
       false, "", nullptr},
  };
}

TEST(ProtocolManagerTest, MisbehavingPeersAreBannedOnlyWithBanningOn) {
  for (const bool banning : {false, true}) {
    for (const auto& c : refusals()) {
      SCOPED_TRACE(std::string(c.name) + (banning ? " with banning" : " without banning"));
      NodeOptions options;
      options.EnableBanning = banning;
      // Each case gets a fresh node, so a ban or a leftover peer cannot affect the next one.
      Node node(options);
      ScriptedPeer peer(node.Address(), false);
      // An assertion that fails inside the script marks the test as failed but does not leave this
      // loop.
      c.run(peer, node);
      if (c.logged != nullptr) {
        EXPECT_TRUE(testsupport::WaitForLogLine(c.logged));
      }
      // Both conditions are needed, as in the manager: with banning off, even an error that asks
      // for a ban leads to a plain disconnect.
      const bool banned = banning && c.ban;
      if (banned && c.rejectArrives) {
        auto reject = peer.Expect(am::CmdReject);
        ASSERT_TRUE(reject);
        EXPECT_THAT(static_cast<const am::MsgReject&>(*reject).Reason,
                    testing::StartsWith(c.reason));
      }
      EXPECT_TRUE(peer.WaitClosed());
      // The ban follows the end of the stream on the connection's own task.
      if (banned) {
        EXPECT_TRUE(Eventually([&] { return node.Book().BannedAddresses().size() == 1; }));
      } else {
        EXPECT_TRUE(Eventually([&] { return node.ProtocolManager().Peers().empty(); }));
        EXPECT_TRUE(node.Book().BannedAddresses().empty());
      }
      if (!banned) {
        // The reject is queued only on the way to a ban, so a peer that is merely disconnected
        // must not have received one.
        for (auto command : peer.Received()) EXPECT_NE(command, am::CmdReject);
      }
      EXPECT_TRUE(Eventually([&] { return node.ProtocolManager().Peers().empty(); }));
    }
  }
}

// The announced version is kept as the peer sent it, while the spoken one stays at the node's 5.
// The manager is fatal on another spoken version, so a newer peer must not raise it.
TEST(ProtocolManagerTest, APeerAnnouncingVersionSixSpeaksFive) {
  Node node;
  ScriptedPeer peer(node.Address());
  auto v = ScriptedPeer::VersionFor(node);
  v->ProtocolVersion = 6;
  v->UserAgent = "/other:9/";
  ASSERT_TRUE(peer.Handshake(v));
  ASSERT_TRUE(Eventually([&] { return onlyPeer(node) != nullptr; }));
  EXPECT_EQ(onlyPeer(node)->AdvertisedProtocolVersion(), 6u);
  EXPECT_EQ(onlyPeer(node)->ProtocolVersion(), 5u);
  EXPECT_EQ(onlyPeer(node)->UserAgent(), "/other:9/");
}

TEST(ProtocolManagerTest, ADuplicateIDIsRefusedAndTheFirstStays) {
  NodeOptions options;
  options.EnableBanning = true;
  Node node(options);
  // Both peers send this same Version and so the same ID. Banning is on, which makes the empty ban
  // list at the end show that a duplicate ID does not ask for a ban.
  auto v = ScriptedPeer::VersionFor(node);
  ScriptedPeer first(node.Address());
  ASSERT_TRUE(first.Handshake(v));
  ASSERT_TRUE(Eventually([&] { return onlyPeer(node) != nullptr; }));
  auto kept = onlyPeer(node);
  ScriptedPeer second(node.Address());
  // The handshake is done by hand because it is meant to fail: the second peer still gets the
  // node's Version and is refused afterwards.
  ASSERT_TRUE(second.Send(*v));
  ASSERT_TRUE(second.Expect(am::CmdVersion));
  ASSERT_TRUE(second.Send(*am::NewMsgVerAck()));
  EXPECT_TRUE(second.WaitClosed());
  EXPECT_TRUE(testsupport::WaitForLogLine("peer already exists"));
  // Compares the pointers, so the first peer must be the very same object and not one that
  // replaced it.
  EXPECT_EQ(onlyPeer(node), kept);
  EXPECT_TRUE(node.Book().BannedAddresses().empty());
  // The first still answers.
  ASSERT_TRUE(first.Send(*am::NewMsgPing(5)));
  EXPECT_TRUE(first.Expect(am::CmdPong));
}

TEST(ProtocolManagerTest, APermanentPeerDeservingABanIsRejectedButNotBanned) {
  NodeOptions options;
  options.EnableBanning = true;
  Node node(options);
  ScriptedPeer peer(node.Address(), false);
  ASSERT_TRUE(peer.Handshake(ScriptedPeer::VersionFor(node)));
  ASSERT_TRUE(Eventually([&] { return onlyPeer(node) != nullptr; }));
  // The node holds a permanent request for the very address of this peer.
  node.Connections().addConnectionRequestNow(onlyPeer(node)->Address(), true);
  auto ping = peer.Expect(am::CmdPing);
  ASSERT_TRUE(ping);
  ASSERT_TRUE(peer.Send(*am::NewMsgPong(static_cast<const am::MsgPing&>(*ping).Nonce + 1)));
  auto reject = peer.Expect(am::CmdReject);
  ASSERT_TRUE(reject);
  EXPECT_EQ(static_cast<const am::MsgReject&>(*reject).Reason,
            "nonce mismatch between ping and pong");
  EXPECT_TRUE(peer.WaitClosed());
  // This line is written before the ban is attempted, so it appears although the ban list stays
  // empty.
  EXPECT_TRUE(testsupport::WaitForLogLine("Banning"));
  EXPECT_TRUE(Eventually([&] { return node.ProtocolManager().Peers().empty(); }));
  EXPECT_TRUE(node.Book().BannedAddresses().empty());
}

TEST(ProtocolManagerTest, TwentyPeersConnectingAndDroppingAtOnce) {
  Node node;
  std::vector<std::thread> peers;
  for (int i = 0; i < 20; i++) {
    peers.emplace_back([&node, i] {
      ScriptedPeer peer(node.Address());
      // By the remainder of i, seven peers do a whole handshake, seven send only their Version and
      // six send nothing. Each drops its connection when its thread ends. The results are ignored
      // because only the node's state afterwards matters.
      if (i % 3 == 0) (void)peer.Handshake(ScriptedPeer::VersionFor(node));
      if (i % 3 == 1) (void)peer.Send(*ScriptedPeer::VersionFor(node));
    });
  }
  for (auto& t : peers) t.join();
  EXPECT_TRUE(Eventually([&] { return node.Adapter().P2PConnectionCount() == 0; }));
  // A further handshake shows that the node still takes peers after the rush.
  ScriptedPeer after(node.Address());
  EXPECT_TRUE(after.Handshake(ScriptedPeer::VersionFor(node)));
}

TEST(ProtocolManagerTest, AnInboundPeerPastTheLimitIsClosedBeforeItsHandshake) {
  // The transport would take four, so the refusal is the protocol's own.
  NodeOptions options;
  options.MaxInboundPeers = 1;
  options.TransportMaxInboundPeers = 4;
  Node node(options);
  ScriptedPeer first(node.Address());
  ASSERT_TRUE(first.Handshake(ScriptedPeer::VersionFor(node)));
  // The first peer has to be in place before the second connects, or it would be open which of the
  // two is refused.
  ASSERT_TRUE(Eventually([&] { return onlyPeer(node) != nullptr; }));
  auto kept = onlyPeer(node);

  ScriptedPeer second(node.Address());
  EXPECT_TRUE(second.WaitClosed());
  EXPECT_TRUE(testsupport::WaitForLogLine("inbound peers already reach the limit of 1"));
  // Closed before the node said anything: not even its Version went out.
  EXPECT_TRUE(second.Received().empty());
  // The transport has a limit and a message of its own; no such line may appear, since two
  // connections are well below its four.
  EXPECT_EQ(testsupport::CountLogLines("inbound connections has been exceeded"), 0u);
  EXPECT_EQ(onlyPeer(node), kept);
  ASSERT_TRUE(first.Send(*am::NewMsgPing(3)));
  EXPECT_TRUE(first.Expect(am::CmdPong));
}

TEST(ProtocolManagerTest, ARejectThatFindsTheOutgoingRouteFullIsDroppedAndThePeerDisconnected) {
  NodeOptions options;
  options.EnableBanning = true;
  // Long waits keep a timeout from ending the connection while the route is being filled, so the
  // wrong pong is what ends it.
  options.Timing.PongWait = std::chrono::seconds(30);
  options.Timing.FlowWait = std::chrono::seconds(30);
  Node node(options);
  ScriptedPeer peer(node.Address(), false);
  ASSERT_TRUE(peer.Handshake(ScriptedPeer::VersionFor(node)));
  ASSERT_TRUE(peer.Expect(am::CmdRequestAddresses));
  ASSERT_TRUE(peer.Send(*am::NewMsgAddresses({})));
  auto ping = peer.Expect(am::CmdPing);
  ASSERT_TRUE(ping);
  auto p = onlyPeer(node);
  ASSERT_TRUE(p);
  // The peer stalls; what the node sends backs up until its route is full.
  peer.StopReading();
  ASSERT_TRUE(testsupport::FillOutgoingRoute(p));
  // Only the outgoing direction is blocked, so the node still reads this pong. Its error asks for
  // a ban, and the reject then meets the full route.
  ASSERT_TRUE(peer.Send(*am::NewMsgPong(static_cast<const am::MsgPing&>(*ping).Nonce + 1)));

  EXPECT_TRUE(
      testsupport::WaitForLogLine("Couldn't send the reject to " + p->Connection()->String()));
  EXPECT_TRUE(testsupport::WaitForLogLine("Disconnecting from " + p->Connection()->String() +
                                          " (reason: nonce mismatch between ping and pong)"));
  EXPECT_TRUE(Eventually([&] { return node.ProtocolManager().Peers().empty(); }));

  // Banned all the same, and the node goes on serving once the ban is lifted.
  auto banned = node.Book().BannedAddresses();
  ASSERT_EQ(banned.size(), 1u);
  // The next peer comes from the same loopback address and would be turned away as banned
  // otherwise.
  ASSERT_THAT(node.Book().Unban(banned[0]), IsOk());
  ScriptedPeer next(node.Address());
  EXPECT_TRUE(next.Handshake(ScriptedPeer::VersionFor(node)));
}

TEST(ProtocolManagerTest, ThreeFailingFlowsOfOneConnectionLogThreeLinesAndActOnOneError) {
  NodeOptions options;
  // No ping while the flows fail; the first tick after that finds the
  // connection closed and ends the last flow.
  options.Timing.PingPeriod = std::chrono::seconds(3);
  // Room to fill the route while the node waits for the peer's Ready.
  options.Timing.FlowWait = std::chrono::seconds(30);
  Node node(options);
  // With the log held below, a debug line on the way to the flows would
  // hold the connection's task before it starts them.
  common::Log().SetLevel(infrastructure::logger::LevelInfo);
  ScriptedPeer peer(node.Address(), false);
  // The handshake is done step by step to stop short of the peer's Ready, which is what holds the
  // flows back while the route is filled.
  ASSERT_TRUE(peer.Send(*ScriptedPeer::VersionFor(node)));
  ASSERT_TRUE(peer.Expect(am::CmdVersion));
  ASSERT_TRUE(peer.Send(*am::NewMsgVerAck()));
  ASSERT_TRUE(peer.Expect(am::CmdVerAck));
  // The node's Ready: the flows' routes exist, the flows wait for the
  // peer's Ready to start.
  ASSERT_TRUE(peer.Expect(am::CmdReady));
  auto p = onlyPeer(node);
  ASSERT_TRUE(p);
  peer.StopReading();
  ASSERT_TRUE(testsupport::FillOutgoingRoute(p));
  // Each of these makes its flow answer on the full route, as does the
  // address request the node makes by itself.
  ASSERT_TRUE(peer.Send(*am::NewMsgPing(1)));
  ASSERT_TRUE(peer.Send(*am::NewMsgRequestAddresses(false, std::nullopt)));

  // While the log is held, a failing flow waits in its log line, before it
  // could deliver its error, so no flow sees the connection closed by
  // another's error: all three fail on the full route.
  const std::size_t logged = testsupport::LogLines().size();
  auto countSince = [logged](const std::string& text) {
    const auto lines = testsupport::LogLines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(logged), lines.end(),
                      [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  };
  testsupport::HoldLog();
  // Starts the flows. The pause gives all three time to fail and to reach their blocked log lines
  // before the log is released.
  ASSERT_TRUE(peer.Send(*am::NewMsgReady()));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  testsupport::ReleaseLog();

  EXPECT_TRUE(Eventually([&] { return node.ProtocolManager().Peers().empty(); }));
  for (const char* flow : {"ReceiveAddresses", "ReceivePings", "SendAddresses"}) {
    EXPECT_TRUE(Eventually([&] {
      return countSince(std::string("Non-critical peer protocol error from ") + flow + ",") == 1;
    })) << flow;
  }
  // Each flow logs its own failure, but the lifecycle task takes a single error from the channel,
  // so there is one disconnect with one reason.
  EXPECT_EQ(countSince("Disconnecting from " + p->Connection()->String()), 1u);
  EXPECT_EQ(countSince("(reason: route capacity has been reached)"), 1u);
}

TEST(ProtocolManagerDeathTest, ASecondCloseEndsTheProcess) {
  // This style runs the statement in a freshly started copy of the test program, which is the
  // dependable way when threads are in use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto& backend = infrastructure::logger::BackendLog();
        (void)backend.AddLogWriter(infrastructure::logger::NewStderrWriter(),
                                   infrastructure::logger::LevelInfo);
        (void)backend.Run();
        common::Log().SetLevel(infrastructure::logger::LevelInfo);
        auto node = std::make_unique<Node>();
        common::Spawn()("closeTwice", [&node] {
          // The first Close has no connection to wait for and returns; the second ends the process
          // with code 1. Should it not, the exit with code 0 after 20 seconds makes the test fail.
          node->ProtocolManager().Close();
          node->ProtocolManager().Close();
        });
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::exit(0);
      },
      testing::ExitedWithCode(1), "The protocol manager was already closed");
}

TEST(ProtocolManagerProcessTest, ASecondCloseEndsTheNodeProcessWithItsText) {
  auto started = util::testutil::Process::Start(QEL_PROTOCOL_CLOSE_TWICE_NODE);
  ASSERT_THAT(started, IsOk());
  auto& child = **started;
  // Waiting for this line separates a node that failed to start from one that ended on the second
  // Close.
  ASSERT_THAT(child.WaitForLine("^ready$", std::chrono::seconds(30)), IsOk());
  EXPECT_THAT(
      child.WaitForLine("The protocol manager was already closed", std::chrono::seconds(30)),
      IsOk());
  auto status = child.WaitExit(std::chrono::seconds(30));
  ASSERT_THAT(status, IsOk());
  // Checked apart from the code, since a process killed by a signal has not exited in this sense.
  // The output is attached to explain a failure.
  EXPECT_TRUE(status->Exited()) << status->String() << "\n" << child.Output();
  EXPECT_EQ(status->code, 1) << child.Output();
}

}  // namespace
}  // namespace app::protocol
