#pragma once

// Test-only: the download flow and the flows that serve it, run directly
// over routes in this process. A flow runs on a thread of its own with an
// incoming and an outgoing route the test reads and fills; a syncer is the
// real serving flows over a source consensus, wired to a download flow's
// routes through hooks that can drop, change or add messages either way.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/appmessage/p2p_messages.h"
#include "app/protocol/flows/v5/blockrelay/blockrelay.h"
#include "app/protocol/flows/v5/blockrelay/ibd.h"
#include "app/protocol/peer/peer.h"
#include "app/protocol/protocolerrors/protocolerrors.h"
#include "app/protocol/testsupport/fakedomain.h"
#include "app/protocol/testsupport/testsupport.h"
#include "domain/dagconfig/params.h"
#include "domain/domain.h"
#include "infrastructure/config/config.h"
#include "infrastructure/network/netadapter/router/route.h"
#include "util/sync/oneshot.h"

namespace app::protocol::flows::v5::ibdtesting {

namespace am = app::appmessage;
namespace externalapi = domain::consensus::model::externalapi;
namespace router = infrastructure::network::netadapter::router;
using blockrelay::Route;
using util::errors::Result;
using namespace std::chrono_literals;

// A domain over one consensus the test made; a staging consensus only when
// the test gives one, and then the same instance every time.
class consensusDomain final : public domain::Domain {
 public:
  explicit consensusDomain(ConsensusPtr consensus) : consensus_(std::move(consensus)) {}
  // Over a consensus owned elsewhere (a harness's), which must outlive this.
  static std::unique_ptr<consensusDomain> Borrow(externalapi::Consensus& consensus) {
    return std::make_unique<consensusDomain>(
        ConsensusPtr(&consensus, [](externalapi::Consensus*) {}));
  }
  // What InitStagingConsensusWithoutGenesis makes; it is never committed.
  void SetStaging(ConsensusPtr staging) { stagingSource_ = std::move(staging); }

  util::errors::Result<void> CommitStagingConsensus() override { return unsupported(); }
  ConsensusPtr Consensus() override { return consensus_; }
  std::shared_ptr<externalapi::ConsensusEventsChannel> ConsensusEventsChannel() override {
    return nullptr;
  }
  util::errors::Result<void> DeleteStagingConsensus() override {
    staging_.reset();
    return util::errors::Ok();
  }
  util::errors::Result<void> InitStagingConsensusWithoutGenesis() override {
    if (!stagingSource_) return unsupported();
    staging_ = stagingSource_;
    return util::errors::Ok();
  }
  domain::miningmanager::MiningManager& MiningManager() override { return mining_; }
  ConsensusPtr StagingConsensus() override {
    if (!staging_) util::errors::Fatal("the test domain has no staging consensus");
    return staging_;
  }
  domain::consensusreference::ConsensusReference ConsensusReference() override {
    util::errors::Fatal("the test domain has no consensus reference");
  }

 private:
  static util::errors::Error unsupported() {
    return util::errors::Error::New("the test domain has no staging consensus");
  }
  ConsensusPtr consensus_;
  ConsensusPtr stagingSource_;
  ConsensusPtr staging_;
  testsupport::FakeMiningManager mining_;
};

// The flow context as both sides see it: a domain, the network's
// parameters, the test's waits, one download slot and one busy flag.
class testContext final : public blockrelay::IBDContext, public blockrelay::SyncServingContext {
 public:
  testContext(domain::Domain* d, const domain::dagconfig::Params& params,
              common::Timing timing = testsupport::FastTiming())
      : params_(std::make_unique<domain::dagconfig::Params>(params)), domain_(d), timing_(timing) {
    testsupport::StartLogCapture();
    cfg_.Flags = std::make_shared<infrastructure::config::Flags>();
    cfg_.Flags->NetworkFlags.ActiveNetParams = params_.get();
  }

  const infrastructure::config::Config& Config() const override { return cfg_; }
  domain::Domain* Domain() override { return domain_; }
  const common::Timing& Timing() const override { return timing_; }
  std::atomic<std::uint32_t>& PruningPointAnticoneBusy() override { return busy_; }

  bool IsIBDRunning() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return ibdPeer_ != nullptr;
  }
  bool IsRecoverableError(const util::errors::Error* err) const override {
    return err == nullptr || err->Is(router::ErrRouteClosed()) ||
           err->As<protocolerrors::ProtocolError>() != nullptr;
  }
  util::errors::Result<void> OnNewBlock(
      const std::shared_ptr<const externalapi::DomainBlock>&) override {
    ++newBlocks_;
    return util::errors::Ok();
  }
  util::errors::Result<void> OnNewBlockTemplate() override {
    ++templates_;
    return util::errors::Ok();
  }
  util::errors::Result<void> OnPruningPointUTXOSetOverride() override {
    ++overrides_;
    return util::errors::Ok();
  }
  bool TrySetIBDRunning(const std::shared_ptr<peer::Peer>& p) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (ibdPeer_) return false;
    ibdPeer_ = p;
    return true;
  }
  void UnsetIBDRunning() override {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_NE(ibdPeer_, nullptr);
    ibdPeer_.reset();
    ++unsets_;
  }

  // Downloads that ended, whichever way.
  int Unsets() const { return unsets_.load(); }
  int NewBlocks() const { return newBlocks_.load(); }
  int Templates() const { return templates_.load(); }
  int Overrides() const { return overrides_.load(); }
  infrastructure::config::Config& MutableConfig() { return cfg_; }

 private:
  std::unique_ptr<domain::dagconfig::Params> params_;
  infrastructure::config::Config cfg_;
  domain::Domain* domain_;
  common::Timing timing_;
  std::atomic<std::uint32_t> busy_{0};
  mutable std::mutex mu_;
  std::shared_ptr<peer::Peer> ibdPeer_;
  std::atomic<int> unsets_{0};
  std::atomic<int> newBlocks_{0};
  std::atomic<int> templates_{0};
  std::atomic<int> overrides_{0};
};

inline std::shared_ptr<peer::Peer> newPeer() {
  return std::make_shared<peer::Peer>(testsupport::FakeNetConnection());
}

// One flow on a thread of its own over routes the test holds.
class flowRunner {
 public:
  flowRunner()
      : in_(router::NewRoute("incoming")),
        out_(router::newRouteWithCapacity("outgoing", 1 << 20)),
        peer_(newPeer()) {}
  ~flowRunner() { stop(); }
  flowRunner(const flowRunner&) = delete;
  flowRunner& operator=(const flowRunner&) = delete;

  const std::shared_ptr<Route>& In() const { return in_; }
  const std::shared_ptr<Route>& Out() const { return out_; }
  const std::shared_ptr<peer::Peer>& Peer() const { return peer_; }

  void run(std::function<Result<void>(const std::shared_ptr<Route>&, const std::shared_ptr<Route>&,
                                      const std::shared_ptr<peer::Peer>&)>
               body) {
    thread_ = std::thread([this, body = std::move(body)] {
      auto result = body(in_, out_, peer_);
      {
        std::lock_guard<std::mutex> lock(mu_);
        result_ = std::move(result);
      }
      done_.Fire();
    });
  }

  bool send(am::MessagePtr message) { return in_->Enqueue(std::move(message)).has_value(); }
  // The next message the flow sent, or null after `limit`.
  am::MessagePtr next(std::chrono::milliseconds limit = 5s) {
    auto message = out_->DequeueWithTimeout(limit);
    return message.has_value() ? *message : nullptr;
  }
  // The next message, which must carry `command`.
  template <typename T>
  std::shared_ptr<const T> expect(am::MessageCommand command,
                                  std::chrono::milliseconds limit = 5s) {
    auto message = next(limit);
    EXPECT_NE(message, nullptr) << "nothing sent, expected " << command.String();
    if (!message) return nullptr;
    EXPECT_EQ(message->Command(), command)
        << "got " << message->Command().String() << ", expected " << command.String();
    if (message->Command() != command) return nullptr;
    return std::static_pointer_cast<const T>(message);
  }

  // The flow's end within `limit`; none while it runs.
  std::optional<Result<void>> wait(std::chrono::milliseconds limit = 10s) {
    if (!done_.WaitFor(limit)) return std::nullopt;
    std::lock_guard<std::mutex> lock(mu_);
    return result_;
  }
  bool ended() { return done_.Fired(); }

  // Closes both routes and the IBD request channel, as a closing
  // connection does, and joins the flow.
  void stop() {
    in_->Close();
    out_->Close();
    peer_->IBDRequestChannel()->Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<Route> in_;
  std::shared_ptr<Route> out_;
  std::shared_ptr<peer::Peer> peer_;
  std::thread thread_;
  util::sync::OneShotSignal done_;
  std::mutex mu_;
  std::optional<Result<void>> result_;
};

// The flow ended with a protocol error of `text` (its start), asking for a
// ban or not.
inline void expectProtocolError(const std::optional<Result<void>>& ended, const std::string& text,
                                bool ban) {
  ASSERT_TRUE(ended.has_value()) << "the flow did not end; expected: " << text;
  ASSERT_FALSE(ended->has_value()) << "the flow ended without error; expected: " << text;
  const auto& err = ended->error();
  const auto* protocolError = err.As<protocolerrors::ProtocolError>();
  ASSERT_NE(protocolError, nullptr) << "not a protocol error: " << err.Message();
  EXPECT_EQ(protocolError->ShouldBan, ban) << err.Message();
  EXPECT_EQ(err.Message().substr(0, text.size()), text) << err.Message();
}

// A message's way between a download flow and its syncer: the messages to
// deliver instead (none drops it).
using hook = std::function<std::vector<am::MessagePtr>(const am::MessagePtr&)>;

// The nine serving flows of a source domain as one peer, wired to a
// download flow's routes. Every command is recorded both ways.
class syncerPeer {
 public:
  syncerPeer(blockrelay::SyncServingContext& context, const std::shared_ptr<Route>& nodeIncoming,
             const std::shared_ptr<Route>& nodeOutgoing, hook toSyncer = nullptr,
             hook toNode = nullptr)
      : context_(context),
        nodeIncoming_(nodeIncoming),
        nodeOutgoing_(nodeOutgoing),
        toSyncer_(std::move(toSyncer)),
        toNode_(std::move(toNode)),
        syncerOut_(router::newRouteWithCapacity("syncer-outgoing", 1 << 20)),
        peer_(newPeer()) {
    using namespace blockrelay;
    serve({am::CmdRequestHeaders, am::CmdRequestNextHeaders},
          [this](auto in) { return HandleRequestHeaders(context_, in, syncerOut_, peer_); });
    serve({am::CmdRequestIBDBlocks},
          [this](auto in) { return HandleIBDBlockRequests(context_, in, syncerOut_); });
    serve({am::CmdRequestIBDChainBlockLocator}, [this](auto in) {
      return HandleRequestIBDChainBlockLocator(context_, in, syncerOut_, peer_);
    });
    serve({am::CmdRequestAnticone},
          [this](auto in) { return HandleRequestAnticone(context_, in, syncerOut_, peer_); });
    serve({am::CmdIBDBlockLocator},
          [this](auto in) { return HandleIBDBlockLocator(context_, in, syncerOut_, peer_); });
    serve({am::CmdRequestPruningPointUTXOSet, am::CmdRequestNextPruningPointUTXOSetChunk},
          [this](auto in) {
            return HandleRequestPruningPointUTXOSet(context_, in, syncerOut_, peer_);
          });
    serve({am::CmdRequestPruningPointAndItsAnticone,
           am::CmdRequestNextPruningPointAndItsAnticoneBlocks},
          [this](auto in) {
            return HandlePruningPointAndItsAnticoneRequests(context_, in, syncerOut_, peer_);
          });
    serve({am::CmdRequestPruningPointProof}, [this](auto in) {
      return HandlePruningPointProofRequests(context_, in, syncerOut_, peer_);
    });
    threads_.emplace_back([this] { pump(*nodeOutgoing_, toSyncer_, true); });
    threads_.emplace_back([this] { pump(*syncerOut_, toNode_, false); });
  }
  ~syncerPeer() { close(); }
  syncerPeer(const syncerPeer&) = delete;
  syncerPeer& operator=(const syncerPeer&) = delete;

  // The syncer goes away: its flows end and nothing more reaches the node.
  void close() {
    for (auto& [command, route] : routes_) route->Close();
    syncerOut_->Close();
    nodeOutgoing_->Close();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // Every message that went to the syncer (before its hook), in order.
  std::vector<am::MessagePtr> ToSyncer() {
    std::lock_guard<std::mutex> lock(mu_);
    return sentToSyncer_;
  }
  // The errors the syncer's flows ended with, by flow.
  std::vector<util::errors::Error> FlowErrors() {
    std::lock_guard<std::mutex> lock(mu_);
    return flowErrors_;
  }

 private:
  void serve(const std::vector<am::MessageCommand>& commands,
             std::function<Result<void>(std::shared_ptr<Route>)> body) {
    auto route = router::NewRoute("syncer-" + commands[0].String());
    for (const auto& command : commands) routes_[command.Value()] = route;
    threads_.emplace_back([this, route, body = std::move(body)] {
      auto ended = body(route);
      if (!ended.has_value() && !ended.error().Is(router::ErrRouteClosed())) {
        std::lock_guard<std::mutex> lock(mu_);
        flowErrors_.push_back(ended.error());
      }
    });
  }

  void pump(Route& from, const hook& through, bool towardsSyncer) {
    for (;;) {
      auto message = from.Dequeue();
      if (!message.has_value()) return;
      if (towardsSyncer) {
        std::lock_guard<std::mutex> lock(mu_);
        sentToSyncer_.push_back(*message);
      }
      std::vector<am::MessagePtr> passed =
          through ? through(*message) : std::vector<am::MessagePtr>{*message};
      for (auto& m : passed) {
        if (towardsSyncer) {
          auto it = routes_.find(m->Command().Value());
          if (it != routes_.end()) (void)it->second->Enqueue(m);
        } else {
          (void)nodeIncoming_->Enqueue(m);
        }
      }
    }
  }

  blockrelay::SyncServingContext& context_;
  std::shared_ptr<Route> nodeIncoming_;
  std::shared_ptr<Route> nodeOutgoing_;
  hook toSyncer_;
  hook toNode_;
  std::shared_ptr<Route> syncerOut_;
  std::shared_ptr<peer::Peer> peer_;
  std::map<std::uint32_t, std::shared_ptr<Route>> routes_;
  std::mutex mu_;
  std::vector<am::MessagePtr> sentToSyncer_;
  std::vector<util::errors::Error> flowErrors_;
  std::vector<std::thread> threads_;
};

}  // namespace app::protocol::flows::v5::ibdtesting
