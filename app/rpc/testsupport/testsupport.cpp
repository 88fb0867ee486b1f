/*
 * Builds a whole node inside the test process and takes it down again. The constructor fills one
 * configuration, then creates the components from the domain upwards, each from those before it,
 * and starts the network adapter only when the callbacks between them are set. The components
 * share that configuration and point at one another, so the order of the members, of construction
 * and of shutdown all matter. A failed step stops at a QEL_CHECK, and the accessors hand out
 * references that are valid only while the Node lives.
 */
#include "app/rpc/testsupport/testsupport.h"

#include <utility>

#include "app/protocol/testsupport/testsupport.h"
#include "app/rpc/rpccontext/log.h"
#include "domain/consensus/testharness/harness.h"
#include "domain/dagconfig/params.h"
#include "domain/domain_test_support.h"
#include "domain/utxoindex/utxoindex.h"
#include "infrastructure/network/addressmanager/test_support.h"
#include "util/mstime/clock.h"
#include "util/testutil/process.h"

namespace app::rpc::testsupport {

domain::dagconfig::Params FastSimnetParams() {
  auto params = domain::consensus::testharness::FastParams(domain::dagconfig::SimnetParams());
  // Set after FastParams has made its changes, so that this value is the one that holds.
  params.SkipProofOfWork = false;
  return params;
}

// Members are destroyed in reverse order of declaration: the RPC manager goes first and the
// parameters last. A new component belongs below everything it refers to.
struct Node::impl {
  // Where the configuration points; outlives every component.
  std::unique_ptr<domain::dagconfig::Params> params;
  std::string p2pAddress;
  std::string rpcAddress;
  infrastructure::config::Config cfg;
  domain::testsupport::node domainNode;
  std::unique_ptr<infrastructure::network::netadapter::NetAdapter> adapter;
  std::shared_ptr<infrastructure::network::addressmanager::AddressManager> book;
  std::shared_ptr<infrastructure::network::connmanager::ConnectionManager> connections;
  std::unique_ptr<app::protocol::Manager> protocol;
  // Stays null unless the option asks for the index; the RPC manager is handed it either way.
  std::shared_ptr<domain::utxoindex::UTXOIndex> utxoIndex;
  std::shared_ptr<util::sync::OneShotSignal> shutdown =
      std::make_shared<util::sync::OneShotSignal>();
  std::unique_ptr<Manager> rpc;
};

Node::Node(NodeOptions options) : impl_(std::make_unique<impl>()) {
  // Comes before any component is made, so that what they log while starting is captured too.
  app::protocol::testsupport::StartLogCapture();
  rpccontext::Log().SetLevel(infrastructure::logger::LevelDebug);
  auto& m = *impl_;
  m.cfg.Flags = std::make_shared<infrastructure::config::Flags>();
  auto& flags = *m.cfg.Flags;
  m.params = std::make_unique<domain::dagconfig::Params>(options.Params ? *options.Params
                                                                        : FastSimnetParams());
  // A raw pointer into m.params. The parameters live on the heap and are not replaced later, so it
  // stays valid for the life of the node.
  flags.NetworkFlags.ActiveNetParams = m.params.get();
  flags.UTXOIndex = options.UTXOIndex;
  flags.RPCMaxClients = options.RPCMaxClients;
  flags.SafeRPC = options.SafeRPC;
  // With no outbound target and no DNS seeding, the node does not look for peers by itself; tests
  // decide who connects.
  flags.TargetOutboundPeers = 0;
  flags.DisableDNSSeed = true;
  m.p2pAddress = "127.0.0.1:" + std::to_string(util::testutil::FreeLoopbackPort());
  m.rpcAddress = "127.0.0.1:" + std::to_string(util::testutil::FreeLoopbackPort());
  flags.Listeners = {m.p2pAddress};
  flags.RPCListeners = {m.rpcAddress};

  domain::consensus::Config consensusConfig;
  // Consensus gets a copy of the same parameters that the flags point to, so both run one network.
  consensusConfig.Params = *m.params;
  auto started = m.domainNode.start(domain::testsupport::testOptions(), consensusConfig);
  QEL_CHECK(started.has_value(), "cannot start the test domain");
  auto adapter = infrastructure::network::netadapter::NewNetAdapter(m.cfg);
  QEL_CHECK(adapter.has_value(), "cannot make the net adapter");
  m.adapter = std::move(*adapter);
  namespace ams = infrastructure::network::addressmanager;
  auto bookConfig = ams::testsupport::quietConfig(true);
  bookConfig.Listeners = flags.Listeners;
  auto book = ams::New(
      bookConfig, m.domainNode.db,
      ams::testsupport::quietEnvironment(
          std::make_shared<util::mstime::ManualClock>(util::mstime::Now().UnixMilliseconds())));
  QEL_CHECK(book.has_value(), "cannot make the address book");
  m.book = std::move(*book);
  m.connections = infrastructure::network::connmanager::New(
      m.cfg, infrastructure::network::connmanager::NewP2PNetwork(*m.adapter), m.book);
  auto protocol = app::protocol::NewManager(
      m.cfg, m.domainNode.d.get(), *m.adapter, m.book, m.connections,
      options.Timing ? *options.Timing : app::protocol::testsupport::FastTiming());
  QEL_CHECK(protocol.has_value(), "cannot make the protocol manager");
  m.protocol = std::move(*protocol);
  // Built on the domain's own consensus and database, so the domain must have started by now.
  if (options.UTXOIndex) {
    auto index = domain::utxoindex::New(m.domainNode.d->ConsensusReference(), m.domainNode.db);
    // The error is read only on failure, as a successful result has none.
    QEL_CHECK(index.has_value(), "cannot make the UTXO index: %s",
              index ? std::string() : index.error().Message());
    m.utxoIndex = std::move(*index);
  }
  m.rpc = NewManager(m.cfg, m.domainNode.d.get(), *m.adapter, *m.protocol, m.connections, m.book,
                     m.utxoIndex, m.domainNode.d->ConsensusEventsChannel(), m.shutdown);
  // Both callbacks are set before the adapter starts, so no peer can trigger an event that finds
  // them missing. They hold a plain pointer to the RPC manager, which must therefore outlive the
  // protocol manager's activity.
  m.protocol->SetOnNewBlockTemplateHandler(
      [rpc = m.rpc.get()] { return rpc->NotifyNewBlockTemplate(); });
  m.protocol->SetOnPruningPointUTXOSetOverrideHandler(
      [rpc = m.rpc.get()] { return rpc->NotifyPruningPointUTXOSetOverride(); });
  // From here on peers and RPC clients can connect, so everything they reach has to exist already.
  auto running = m.adapter->Start();
  QEL_CHECK(running.has_value(), "cannot start the net adapter: %s",
            running ? std::string() : running.error().Message());
  if (options.RunConnectionLoop) m.connections->Start();
}

// Stops the sources of work before those who consume it. The event channel that the RPC manager
// was given is closed before its tasks are waited for, and the wait ends before any member is
// destroyed.
Node::~Node() {
  auto& m = *impl_;
  // Called even when the loop was never started, as RunConnectionLoop is off by default.
  m.connections->Stop();
  (void)m.adapter->Stop();
  m.protocol->Close();
  m.domainNode.d->ConsensusEventsChannel()->Close();
  m.rpc->WaitForTasks();
}

const std::string& Node::P2PAddress() const { return impl_->p2pAddress; }
const std::string& Node::RPCAddress() const { return impl_->rpcAddress; }
infrastructure::config::Config& Node::Config() { return impl_->cfg; }
const domain::dagconfig::Params& Node::Params() const { return *impl_->params; }
domain::Domain& Node::Domain() { return *impl_->domainNode.d; }
const std::shared_ptr<domain::utxoindex::UTXOIndex>& Node::UTXOIndex() const {
  return impl_->utxoIndex;
}
app::protocol::Manager& Node::ProtocolManager() { return *impl_->protocol; }
Manager& Node::RPCManager() { return *impl_->rpc; }
infrastructure::network::netadapter::NetAdapter& Node::Adapter() { return *impl_->adapter; }
infrastructure::network::addressmanager::AddressManager& Node::Book() { return *impl_->book; }
// The same signal the RPC manager received, so a test can see a shutdown requested through it.
util::sync::OneShotSignal& Node::ShutDownSignal() { return *impl_->shutdown; }

}  // namespace app::rpc::testsupport
