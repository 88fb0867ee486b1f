#pragma once

// The record of one P2P connection that passed the version exchange: what
// the peer announced, the negotiated version, its ping state and the hand-off
// of a block that needs a download from it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/appmessage/p2p_messages.h"
#include "app/protocol/peer/handoff.h"
#include "domain/consensus/model/externalapi/block.h"
#include "domain/consensus/model/externalapi/subnetworkid.h"
#include "infrastructure/network/netadapter/id/id.h"
#include "infrastructure/network/netadapter/netconnection.h"
#include "util/mstime/duration.h"
#include "util/mstime/mstime.h"
#include "util/sync/sync.h"

namespace app::protocol::peer {

namespace externalapi = domain::consensus::model::externalapi;
namespace netadapter = infrastructure::network::netadapter;

class Peer {
 public:
  // The record of `connection`, whose handshake begins now.
  explicit Peer(std::shared_ptr<netadapter::NetConnection> connection);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::shared_ptr<netadapter::NetConnection>& Connection() const { return connection_; }
  // The connection's peer ID, absent until the handshake set it.
  std::optional<netadapter::id::ID> ID() const { return connection_->ID(); }
  std::optional<externalapi::DomainSubnetworkID> SubnetworkID() const QEL_EXCLUDES(fieldsLock_);
  // Local time minus the peer's Version time stamp: positive when the
  // peer's clock is behind.
  util::mstime::Duration TimeOffset() const QEL_EXCLUDES(fieldsLock_);
  std::string UserAgent() const QEL_EXCLUDES(fieldsLock_);
  std::uint32_t AdvertisedProtocolVersion() const QEL_EXCLUDES(fieldsLock_);
  std::uint32_t ProtocolVersion() const QEL_EXCLUDES(fieldsLock_);
  // Offers to the peer's download flow are dropped while it downloads.
  const std::shared_ptr<BlockHandOff>& IBDRequestChannel() const { return ibdRequests_; }

  util::mstime::Duration TimeConnected() const;
  bool IsOutbound() const { return connection_->IsOutbound(); }
  std::string Address() const { return connection_->Address(); }
  // "<id: transport connection>", as every log line shows a peer.
  std::string String() const;

  // Takes the announced fields of the peer's Version; the negotiated
  // version is the smaller of the announced one and `maxProtocolVersion`.
  void UpdateFieldsFromMsgVersion(const appmessage::MsgVersion& msg,
                                  std::uint32_t maxProtocolVersion) QEL_EXCLUDES(fieldsLock_);

  void SetPingPending(std::uint64_t nonce) QEL_EXCLUDES(pingLock_);
  void SetPingIdle() QEL_EXCLUDES(pingLock_);
  // 0 until the first pong.
  util::mstime::Duration LastPingDuration() const QEL_EXCLUDES(pingLock_);
  // The nonce of the ping waiting for its pong; 0 when none is.
  std::uint64_t LastPingNonce() const QEL_EXCLUDES(pingLock_);

 private:
  const std::shared_ptr<netadapter::NetConnection> connection_;
  const std::chrono::steady_clock::time_point connectionStarted_;
  const std::shared_ptr<BlockHandOff> ibdRequests_;

  // Guards the announced fields: written once by the handshake, read by any
  // task after it.
  mutable util::sync::Mutex fieldsLock_;
  std::string userAgent_ QEL_GUARDED_BY(fieldsLock_);
  std::uint32_t advertisedProtocolVerion_ QEL_GUARDED_BY(fieldsLock_) = 0;
  std::uint32_t protocolVersion_ QEL_GUARDED_BY(fieldsLock_) = 0;
  std::optional<externalapi::DomainSubnetworkID> subnetworkID_ QEL_GUARDED_BY(fieldsLock_);
  util::mstime::Duration timeOffset_ QEL_GUARDED_BY(fieldsLock_){0};

  mutable util::sync::SharedMutex pingLock_;
  std::uint64_t lastPingNonce_ QEL_GUARDED_BY(pingLock_) = 0;
  std::chrono::steady_clock::time_point lastPingTime_ QEL_GUARDED_BY(pingLock_);
  util::mstime::Duration lastPingDuration_ QEL_GUARDED_BY(pingLock_){0};
};

}  // namespace app::protocol::peer
