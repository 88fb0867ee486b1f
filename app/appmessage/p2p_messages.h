#pragma once

// The 43 P2P application messages (command codes 0 to 42): the form in which
// the flows of the peer network build, route and read them.
//
// Constructors set the fields their arguments name and leave the rest zero.
// The count bounds below are applied by the wire converters, not here: a
// message built with more entries than its bound can be built but not sent.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/appmessage/message.h"
#include "app/appmessage/p2p_records.h"
#include "infrastructure/network/netadapter/id/id.h"

namespace app::appmessage {

namespace id = infrastructure::network::netadapter::id;

// What MaxPayloadLength reports (32 MiB). Reported only; nothing here
// enforces it.
inline constexpr std::uint32_t MaxMessagePayload = 33554432;
inline constexpr size_t MaxAddressesPerMsg = 1000;
inline constexpr size_t MaxBlockLocatorsPerMsg = 500;
inline constexpr size_t MaxInvPerMsg = 131072;
inline constexpr size_t MaxInvPerTxInvMsg = MaxInvPerMsg;
inline constexpr size_t MaxRequestRelayBlocksHashes = MaxInvPerMsg;
inline constexpr size_t MaxInvPerRequestTransactionsMsg = MaxInvPerMsg;
inline constexpr size_t MaxUserAgentLen = 256;
// The room ClearTransactions reserves in a block's transaction list.
inline constexpr size_t defaultTransactionAlloc = 2048;

class MsgVersion final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();

  // True when every bit of `flags` is set (so true for no flags).
  bool HasService(ServiceFlag flags) const {
    return (Services.Value() & flags.Value()) == flags.Value();
  }
  void AddService(ServiceFlag flags) { Services = Services | flags; }
  // Appends "<name>:<version>[(<comments joined by "; ">)]/" to UserAgent.
  // Checks nothing; ValidateUserAgent does.
  void AddUserAgent(std::string_view name, std::string_view version,
                    const std::vector<std::string>& comments = {});

  std::uint32_t ProtocolVersion = 0;
  std::string Network;
  ServiceFlag Services;
  util::mstime::Time Timestamp;
  // Absent when the sender has no address to announce.
  std::optional<NetAddress> Address;
  id::ID ID;
  std::string UserAgent;
  bool DisableRelayTx = false;
  // Absent for a full node.
  std::optional<externalapi::DomainSubnetworkID> SubnetworkID;
};

// Timestamp now (to the millisecond), UserAgent DefaultUserAgent(), no
// services, relay on.
std::shared_ptr<MsgVersion> NewMsgVersion(
    std::optional<NetAddress> addr, const id::ID& id, std::string network,
    std::optional<externalapi::DomainSubnetworkID> subnetworkID, std::uint32_t protocolVersion);

// Succeeds for at most MaxUserAgentLen bytes; otherwise a MessageError
// "MsgVersion: user agent too long [len %d, max %d]".
util::errors::Result<void> ValidateUserAgent(std::string_view userAgent);

class MsgRequestAddresses final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  bool IncludeAllSubnetworks = false;
  std::optional<externalapi::DomainSubnetworkID> SubnetworkID;
};
std::shared_ptr<MsgRequestAddresses> NewMsgRequestAddresses(
    bool includeAllSubnetworks, std::optional<externalapi::DomainSubnetworkID> subnetworkID);

class MsgAddresses final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::vector<NetAddress> AddressList;
};
std::shared_ptr<MsgAddresses> NewMsgAddresses(std::vector<NetAddress> addressList);

class MsgRequestHeaders final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  externalapi::DomainHash LowHash;
  externalapi::DomainHash HighHash;
};
std::shared_ptr<MsgRequestHeaders> NewMsgRequstHeaders(const externalapi::DomainHash& lowHash,
                                                       const externalapi::DomainHash& highHash);

class MsgTx final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();

  std::uint32_t MaxPayloadLength(std::uint32_t /*protocolVersion*/) const {
    return MaxMessagePayload;
  }
  void AddTxIn(appmessage::TxIn in) { TxIn.push_back(std::move(in)); }
  void AddTxOut(appmessage::TxOut out) { TxOut.push_back(std::move(out)); }
  // True in the coinbase subnetwork, whatever the inputs.
  bool IsCoinBase() const;
  // Absent, native, or this transaction's own subnetwork.
  bool IsSubnetworkCompatible(const std::optional<externalapi::DomainSubnetworkID>& id) const;
  // Both convert to a domain transaction on every call; nothing is cached.
  externalapi::DomainHash TxHash() const;
  externalapi::DomainTransactionID TxID() const;
  // A deep copy with a zero message number and time of receipt. An absent
  // payload stays absent, a present one (even empty) is copied; an output
  // with an empty script gets version 0.
  std::shared_ptr<MsgTx> Copy() const;

  std::uint16_t Version = 0;
  std::vector<appmessage::TxIn> TxIn;
  std::vector<appmessage::TxOut> TxOut;
  std::uint64_t LockTime = 0;
  externalapi::DomainSubnetworkID SubnetworkID;
  std::uint64_t Gas = 0;
  // Absent and empty are told apart on the wire.
  std::optional<std::vector<std::uint8_t>> Payload;
};

class MsgBlock final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();

  std::uint32_t MaxPayloadLength(std::uint32_t /*protocolVersion*/) const {
    return MaxMessagePayload;
  }
  void AddTransaction(MsgTx tx) { Transactions.push_back(std::move(tx)); }
  // An empty list with room for defaultTransactionAlloc transactions.
  void ClearTransactions();
  // Every transaction of a subnetwork other than `subnetworkID` (all of them
  // when it is absent) gets a present, empty payload.
  void ConvertToPartial(const std::optional<externalapi::DomainSubnetworkID>& subnetworkID);

  MsgBlockHeader Header;
  // The coinbase first.
  std::vector<MsgTx> Transactions;
};

class MsgPing final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::uint64_t Nonce = 0;
};
std::shared_ptr<MsgPing> NewMsgPing(std::uint64_t nonce);

class MsgPong final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::uint64_t Nonce = 0;
};
std::shared_ptr<MsgPong> NewMsgPong(std::uint64_t nonce);

class MsgRequestBlockLocator final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  externalapi::DomainHash HighHash;
  // Most hashes wanted.
  std::uint32_t Limit = 0;
};
std::shared_ptr<MsgRequestBlockLocator> NewMsgRequestBlockLocator(
    const externalapi::DomainHash& highHash, std::uint32_t limit);

class MsgBlockLocator final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::vector<externalapi::DomainHash> BlockLocatorHashes;
};
std::shared_ptr<MsgBlockLocator> NewMsgBlockLocator(
    std::vector<externalapi::DomainHash> locatorHashes);

class MsgInvRelayBlock final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  externalapi::DomainHash Hash;
};
std::shared_ptr<MsgInvRelayBlock> NewMsgInvBlock(const externalapi::DomainHash& hash);

class MsgRequestRelayBlocks final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::vector<externalapi::DomainHash> Hashes;
};
std::shared_ptr<MsgRequestRelayBlocks> NewMsgRequestRelayBlocks(
    std::vector<externalapi::DomainHash> hashes);

class MsgInvTransaction final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::vector<externalapi::DomainTransactionID> TxIDs;
};
std::shared_ptr<MsgInvTransaction> NewMsgInvTransaction(
    std::vector<externalapi::DomainTransactionID> ids);

class MsgRequestTransactions final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::vector<externalapi::DomainTransactionID> IDs;
};
std::shared_ptr<MsgRequestTransactions> NewMsgRequestTransactions(
    std::vector<externalapi::DomainTransactionID> ids);

class MsgTransactionNotFound final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  externalapi::DomainTransactionID ID;
};
std::shared_ptr<MsgTransactionNotFound> NewMsgTransactionNotFound(
    const externalapi::DomainTransactionID& id);

class MsgReject final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::string Reason;
};
std::shared_ptr<MsgReject> NewMsgReject(std::string reason);

class MsgRequestPruningPointUTXOSet final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  externalapi::DomainHash PruningPointHash;
};
std::shared_ptr<MsgRequestPruningPointUTXOSet> NewMsgRequestPruningPointUTXOSet(
    const externalapi::DomainHash& pruningPointHash);

class MsgPruningPointUTXOSetChunk final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::vector<OutpointAndUTXOEntryPair> OutpointAndUTXOEntryPairs;
};
std::shared_ptr<MsgPruningPointUTXOSetChunk> NewMsgPruningPointUTXOSetChunk(
    std::vector<OutpointAndUTXOEntryPair> outpointAndUTXOEntryPairs);

class MsgIBDBlockLocator final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  externalapi::DomainHash TargetHash;
  std::vector<externalapi::DomainHash> BlockLocatorHashes;
};

class MsgIBDBlockLocatorHighestHash final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  externalapi::DomainHash HighestHash;
};
std::shared_ptr<MsgIBDBlockLocatorHighestHash> NewMsgIBDBlockLocatorHighestHash(
    const externalapi::DomainHash& highestHash);

class BlockHeadersMessage final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::vector<MsgBlockHeader> BlockHeaders;
};
std::shared_ptr<BlockHeadersMessage> NewBlockHeadersMessage(
    std::vector<MsgBlockHeader> blockHeaders);

// One DAA-window entry of MsgBlockWithTrustedData.
struct TrustedDataDataDAABlock {
  MsgBlock Block;
  BlockGHOSTDAGData GHOSTDAGData;
};

// Received and routed like any other message; the node never sends one.
class MsgBlockWithTrustedData final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  MsgBlock Block;
  std::uint64_t DAAScore = 0;
  std::vector<TrustedDataDataDAABlock> DAAWindow;
  std::vector<BlockGHOSTDAGDataHashPair> GHOSTDAGData;
};

// A block sent during initial block download; the block operations act on
// the block it holds.
class MsgIBDBlock final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();

  std::uint32_t MaxPayloadLength(std::uint32_t /*protocolVersion*/) const {
    return MaxMessagePayload;
  }
  void AddTransaction(MsgTx tx) { MsgBlock.AddTransaction(std::move(tx)); }
  void ClearTransactions() { MsgBlock.ClearTransactions(); }
  void ConvertToPartial(const std::optional<externalapi::DomainSubnetworkID>& subnetworkID) {
    MsgBlock.ConvertToPartial(subnetworkID);
  }

  appmessage::MsgBlock MsgBlock;
};
std::shared_ptr<MsgIBDBlock> NewMsgIBDBlock(MsgBlock msgBlock);

class MsgRequestIBDBlocks final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::vector<externalapi::DomainHash> Hashes;
};
std::shared_ptr<MsgRequestIBDBlocks> NewMsgRequestIBDBlocks(
    std::vector<externalapi::DomainHash> hashes);

class MsgPruningPoints final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::vector<MsgBlockHeader> Headers;
};
std::shared_ptr<MsgPruningPoints> NewMsgPruningPoints(std::vector<MsgBlockHeader> headers);

class MsgPruningPointProof final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  // One inner list per level of the proof; an empty level stays.
  std::vector<std::vector<MsgBlockHeader>> Headers;
};

class MsgTrustedData final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::vector<TrustedDataDAAHeader> DAAWindow;
  std::vector<BlockGHOSTDAGDataHashPair> GHOSTDAGData;
};

class MsgBlockWithTrustedDataV4 final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  MsgBlock Block;
  // Positions in the DAAWindow and GHOSTDAGData of the MsgTrustedData the
  // same peer sent before.
  std::vector<std::uint64_t> DAAWindowIndices;
  std::vector<std::uint64_t> GHOSTDAGDataIndices;
};

class MsgRequestIBDChainBlockLocator final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::optional<externalapi::DomainHash> HighHash;
  std::optional<externalapi::DomainHash> LowHash;
};
std::shared_ptr<MsgRequestIBDChainBlockLocator> NewMsgIBDRequestChainBlockLocator(
    std::optional<externalapi::DomainHash> highHash,
    std::optional<externalapi::DomainHash> lowHash);

class MsgIBDChainBlockLocator final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  std::vector<externalapi::DomainHash> BlockLocatorHashes;
};
std::shared_ptr<MsgIBDChainBlockLocator> NewMsgIBDChainBlockLocator(
    std::vector<externalapi::DomainHash> locatorHashes);

// Asks for the headers in the past of ContextHash and the anticone of
// BlockHash.
class MsgRequestAnticone final : public baseMessage {
 public:
  QEL_MESSAGE_COMMAND();
  externalapi::DomainHash BlockHash;
  externalapi::DomainHash ContextHash;
};
std::shared_ptr<MsgRequestAnticone> NewMsgRequestAnticone(
    const externalapi::DomainHash& blockHash, const externalapi::DomainHash& contextHash);

// The messages whose command alone carries their meaning.
#define QEL_FIELDLESS_P2P_MESSAGES(X)       \
  X(MsgVerAck)                              \
  X(MsgDoneHeaders)                         \
  X(MsgRequestNextHeaders)                  \
  X(MsgUnexpectedPruningPoint)              \
  X(MsgIBDBlockLocatorHighestHashNotFound)  \
  X(MsgRequestNextPruningPointUTXOSetChunk) \
  X(MsgDonePruningPointUTXOSetChunks)       \
  X(MsgDoneBlocksWithTrustedData)           \
  X(MsgRequestPruningPointAndItsAnticone)   \
  X(MsgRequestPruningPointProof)            \
  X(MsgReady)                               \
  X(MsgRequestNextPruningPointAndItsAnticoneBlocks)

// A message type with no fields and its constructor; the RPC messages use
// it too.
#define QEL_DECLARE_FIELDLESS_MESSAGE(type) \
  class type final : public baseMessage {   \
   public:                                  \
    QEL_MESSAGE_COMMAND();                  \
  };                                        \
  std::shared_ptr<type> New##type();
QEL_FIELDLESS_P2P_MESSAGES(QEL_DECLARE_FIELDLESS_MESSAGE)

}  // namespace app::appmessage
