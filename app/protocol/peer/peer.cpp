/*
 * Holds what is known about one connected peer. The fields from its Version message sit behind one
 * mutex and the ping state behind a reader-writer lock, so ping updates never hold up readers of
 * the announced fields. Getters return copies made under the lock, while the connection and start
 * time are const and need none.
 */
#include "app/protocol/peer/peer.h"

#include <algorithm>

#include "app/protocol/common/common.h"

namespace app::protocol::peer {

Peer::Peer(std::shared_ptr<netadapter::NetConnection> connection)
    : connection_(std::move(connection)),
      connectionStarted_(std::chrono::steady_clock::now()),
      ibdRequests_(std::make_shared<BlockHandOff>()) {}

std::optional<externalapi::DomainSubnetworkID> Peer::SubnetworkID() const {
  util::sync::MutexLock lock(&fieldsLock_);
  return subnetworkID_;
}

util::mstime::Duration Peer::TimeOffset() const {
  util::sync::MutexLock lock(&fieldsLock_);
  return timeOffset_;
}

std::string Peer::UserAgent() const {
  util::sync::MutexLock lock(&fieldsLock_);
  return userAgent_;
}

std::uint32_t Peer::AdvertisedProtocolVersion() const {
  util::sync::MutexLock lock(&fieldsLock_);
  return advertisedProtocolVerion_;
}

std::uint32_t Peer::ProtocolVersion() const {
  util::sync::MutexLock lock(&fieldsLock_);
  return protocolVersion_;
}

// The steady clock keeps this from jumping when the system time is changed.
util::mstime::Duration Peer::TimeConnected() const {
  return std::chrono::steady_clock::now() - connectionStarted_;
}

std::string Peer::String() const { return connection_->String(); }

void Peer::UpdateFieldsFromMsgVersion(const appmessage::MsgVersion& msg,
                                      std::uint32_t maxProtocolVersion) {
  const std::uint32_t negotiated = std::min(maxProtocolVersion, msg.ProtocolVersion);
  {
    // One lock spans all five writes, so no getter runs between them. For the offset, a local time
    // of 10,000 ms and a stamp of 9,400 ms give +600 ms.
    util::sync::MutexLock lock(&fieldsLock_);
    advertisedProtocolVerion_ = msg.ProtocolVersion;
    protocolVersion_ = negotiated;
    userAgent_ = msg.UserAgent;
    subnetworkID_ = msg.SubnetworkID;
    // Both sides in whole milliseconds, as the peer's stamp is.
    timeOffset_ = std::chrono::milliseconds(util::mstime::Now().UnixMilliseconds() -
                                            msg.Timestamp.UnixMilliseconds());
  }
  common::Log().Debugf("Negotiated protocol version %d for peer %s", negotiated, String());
}

// A nonce of 0 would read as no ping pending.
void Peer::SetPingPending(std::uint64_t nonce) {
  util::sync::WriterMutexLock lock(&pingLock_);
  lastPingNonce_ = nonce;
  lastPingTime_ = std::chrono::steady_clock::now();
}

// Call after SetPingPending, whose start time it measures from. The nonce is not checked here, so
// matching the pong against LastPingNonce is up to the caller.
void Peer::SetPingIdle() {
  util::sync::WriterMutexLock lock(&pingLock_);
  lastPingNonce_ = 0;
  lastPingDuration_ = std::chrono::steady_clock::now() - lastPingTime_;
}

util::mstime::Duration Peer::LastPingDuration() const {
  util::sync::ReaderMutexLock lock(&pingLock_);
  return lastPingDuration_;
}

std::uint64_t Peer::LastPingNonce() const {
  util::sync::ReaderMutexLock lock(&pingLock_);
  return lastPingNonce_;
}

}  // namespace app::protocol::peer
