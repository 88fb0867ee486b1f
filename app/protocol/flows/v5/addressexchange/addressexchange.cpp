/*
 * Asks a peer once for its addresses and answers the peer's own requests in a loop. Received
 * addresses go straight into the address manager, and answers are drawn from it. When the book
 * holds more than one message can carry, a random sample is sent, using one generator shared by
 * all connections and guarded by a mutex.
 */
#include "app/protocol/flows/v5/addressexchange/addressexchange.h"

#include <random>
#include <utility>
#include <vector>

#include "app/appmessage/p2p_messages.h"
#include "app/protocol/protocolerrors/protocolerrors.h"
#include "util/sync/sync.h"

namespace app::protocol::flows::v5::addressexchange {

namespace am = app::appmessage;

namespace {

// The process-wide generator of the address sample.
class sampler {
 public:
  void Shuffle(std::vector<am::NetAddress>& addresses) QEL_EXCLUDES(mu_) {
    util::sync::MutexLock lock(&mu_);
    // Fisher-Yates from the back, each position drawn uniformly.
    for (std::size_t i = addresses.size(); i > 1; --i) {
      // The range includes i - 1, so an element may stay in place. With three addresses the draws
      // are from 0..2 and then 0..1; the first position needs none.
      std::uniform_int_distribution<std::size_t> pick(0, i - 1);
      std::swap(addresses[i - 1], addresses[pick(engine_)]);
    }
  }

 private:
  util::sync::Mutex mu_;
  std::mt19937_64 engine_ QEL_GUARDED_BY(mu_){std::random_device{}()};
};

// Built on first use; the language makes this initialisation thread-safe.
sampler& processSampler() {
  static sampler s;
  return s;
}

}  // namespace

util::errors::Result<void> ReceiveAddresses(ReceiveAddressesContext& context,
                                            const std::shared_ptr<Route>& incomingRoute,
                                            const std::shared_ptr<Route>& outgoingRoute,
                                            const std::shared_ptr<peer::Peer>& p) {
  QEL_RETURN_IF_ERROR(outgoingRoute->Enqueue(am::NewMsgRequestAddresses(false, p->SubnetworkID())));
  QEL_ASSIGN_OR_RETURN(auto message, incomingRoute->DequeueWithTimeout(context.Timing().FlowWait));
  const auto& msgAddresses = static_cast<const am::MsgAddresses&>(*message);
  // Exactly 2500 addresses pass; 2501 end the flow with a ban before any is stored.
  if (msgAddresses.AddressList.size() > kMaxAddressesReceived) {
    return protocolerrors::Errorf(true, "address count exceeded %d", kMaxAddressesReceived);
  }
  auto added = context.AddressManager().AddAddresses(msgAddresses.AddressList);
  if (!added) {
    // The book keeps what it took in memory; a full disk is no reason to
    // drop the peer or stop the node.
    common::Log().Warnf("Couldn't store the addresses of %s: %s", p->String(),
                        added.error().Message());
  }
  return util::errors::Ok();
}

util::errors::Result<void> SendAddresses(SendAddressesContext& context,
                                         const std::shared_ptr<Route>& incomingRoute,
                                         const std::shared_ptr<Route>& outgoingRoute) {
  for (;;) {
    // Waits without a time limit, since the peer may ask at any moment or not at all. The loop
    // ends only through an error here or on sending.
    QEL_RETURN_IF_ERROR(incomingRoute->Dequeue());
    auto addresses = context.AddressManager().Addresses();
    if (addresses.size() >= am::MaxAddressesPerMsg) {
      // Shuffling before the cut makes the kept part a random sample; cutting first would favour
      // the book's own order. The list is a local copy, so the book is not reordered.
      processSampler().Shuffle(addresses);
      addresses.resize(am::MaxAddressesPerMsg);
    }
    QEL_RETURN_IF_ERROR(outgoingRoute->Enqueue(am::NewMsgAddresses(std::move(addresses))));
  }
}

}  // namespace app::protocol::flows::v5::addressexchange
