/*
 * Builds peer-network messages and their address, outpoint and input records, and does the
 * transaction and block work too long to sit inline. A constructor makes a fresh shared message,
 * copies or moves its arguments in and returns it unvalidated, so a check such as
 * ValidateUserAgent is a separate call. Hashes and ids are taken by converting to the domain form
 * and passing that to the consensus hashing helpers. ConvertToPartial and ClearTransactions change
 * a block in place, while Copy leaves its source alone. The clock is read for version messages and
 * for addresses given without a timestamp.
 */
#include "app/appmessage/p2p_messages.h"

#include <fmt/format.h>

#include <utility>

#include "app/appmessage/domain_converters.h"
#include "domain/consensus/utils/consensushashing/consensushashing.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"
#include "util/hex/hex.h"

namespace app::appmessage {

namespace consensushashing = domain::consensus::utils::consensushashing;
namespace subnetworks = domain::consensus::utils::subnetworks;

// Records.

externalapi::DomainHash MsgBlockHeader::BlockHash() const {
  // Converted and hashed on each call, so a hash taken before a header field changes no longer
  // matches afterwards.
  return consensushashing::HeaderHash(*BlockHeaderToDomainBlockHeader(*this));
}

std::string Outpoint::String() const {
  // The id is written in stored byte order, not reversed: 0xab in byte 0 comes out as the leading
  // "ab". The index follows in decimal.
  return fmt::format("{}:{}", util::hex::Encode(TxID.Bytes()), Index);
}

Outpoint NewOutpoint(const externalapi::DomainTransactionID& txID, std::uint32_t index) {
  return Outpoint{txID, index};
}

TxIn NewTxIn(const Outpoint& prevOut, std::vector<std::uint8_t> signatureScript,
             std::uint64_t sequence, std::uint8_t sigOpCount) {
  // The values are matched to the record by position, so the order here must follow the order of
  // its fields.
  return TxIn{prevOut, std::move(signatureScript), sequence, sigOpCount};
}

// Timestamp has no place in a TCP address and is dropped; the third part is left empty.
util::network::TCPAddress NetAddress::TCPAddress() const { return {IP, Port, ""}; }

std::string NetAddress::String() const { return TCPAddress().String(); }

NetAddress NewNetAddressTimestamp(util::mstime::Time timestamp, std::vector<std::uint8_t> ip,
                                  std::uint16_t port) {
  // The length of ip is not checked; an address that is neither 4 nor 16 bytes long is stored as
  // it is.
  return NetAddress{timestamp, std::move(ip), port};
}

NetAddress NewNetAddressIPPort(std::vector<std::uint8_t> ip, std::uint16_t port) {
  // Two calls with the same ip and port can give records that differ in their timestamps.
  return NewNetAddressTimestamp(util::mstime::Now(), std::move(ip), port);
}

NetAddress NewNetAddress(const util::network::TCPAddress& addr) {
  // Takes only IP and Port, so the third part of addr does not survive a round trip through
  // NetAddress.
  return NewNetAddressIPPort(addr.IP, addr.Port);
}

// Version message.

std::shared_ptr<MsgVersion> NewMsgVersion(
    std::optional<NetAddress> addr, const id::ID& id, std::string network,
    std::optional<externalapi::DomainSubnetworkID> subnetworkID, std::uint32_t protocolVersion) {
  auto msg = std::make_shared<MsgVersion>();
  msg->ProtocolVersion = protocolVersion;
  msg->Network = std::move(network);
  msg->Timestamp = util::mstime::Now();
  msg->Address = std::move(addr);
  msg->ID = id;
  // Set before the caller sees the message, so a later AddUserAgent extends the default text
  // instead of starting a new one.
  msg->UserAgent = DefaultUserAgent();
  msg->SubnetworkID = subnetworkID;
  return msg;
}

void MsgVersion::AddUserAgent(std::string_view name, std::string_view version,
                              const std::vector<std::string>& comments) {
  // Name and version are passed as arguments, not as format text, so braces inside them are
  // printed literally.
  std::string agent = fmt::format("{}:{}", name, version);
  if (!comments.empty()) agent = fmt::format("{}({})", agent, fmt::join(comments, "; "));
  // The old text is expected to end in "/", which then separates the entries. From "/a:1/", adding
  // b, 2 and the comments x and y gives "/a:1/b:2(x; y)/"; from an empty text the result has no
  // leading slash.
  UserAgent = fmt::format("{}{}/", UserAgent, agent);
}

util::errors::Result<void> ValidateUserAgent(std::string_view userAgent) {
  // The bound is inclusive and counts bytes, not characters: 256 passes, 257 fails, and an empty
  // text passes.
  if (userAgent.size() > MaxUserAgentLen) {
    return messageError("MsgVersion", fmt::format("user agent too long [len {}, max {}]",
                                                  userAgent.size(), MaxUserAgentLen));
  }
  return util::errors::Ok();
}

// Transactions and blocks.

bool MsgTx::IsCoinBase() const { return SubnetworkID == subnetworks::SubnetworkIDCoinbase; }

bool MsgTx::IsSubnetworkCompatible(const std::optional<externalapi::DomainSubnetworkID>& id) const {
  // The absent case must come first, since the later tests dereference id. The relation is
  // one-sided: a native id suits any transaction, but a native transaction does not suit some
  // other subnetwork's id.
  return !id.has_value() || *id == subnetworks::SubnetworkIDNative || *id == SubnetworkID;
}

externalapi::DomainHash MsgTx::TxHash() const {
  // TxHash and TxID use different consensus functions on the same converted transaction, so one
  // can't stand in for the other.
  return consensushashing::TransactionHash(MsgTxToDomainTransaction(*this));
}

externalapi::DomainTransactionID MsgTx::TxID() const {
  return consensushashing::TransactionID(MsgTxToDomainTransaction(*this));
}

std::shared_ptr<MsgTx> MsgTx::Copy() const {
  // Starting from a new message rather than copying *this is what leaves the message number and
  // time of receipt at zero.
  auto copy = std::make_shared<MsgTx>();
  copy->Version = Version;
  copy->LockTime = LockTime;
  copy->SubnetworkID = SubnetworkID;
  copy->Gas = Gas;
  // Tests for presence, not for content: emplace with an empty range still yields a present
  // payload, so absent and empty stay distinct.
  if (Payload.has_value()) copy->Payload.emplace(Payload->begin(), Payload->end());
  copy->TxIn.reserve(TxIn.size());
  for (const auto& in : TxIn) {
    // The namespace is needed because inside MsgTx the plain name TxIn means the member list, not
    // the record type.
    copy->TxIn.push_back(appmessage::TxIn{
        in.PreviousOutpoint,
        std::vector<std::uint8_t>(in.SignatureScript.begin(), in.SignatureScript.end()),
        in.Sequence, in.SigOpCount});
  }
  copy->TxOut.reserve(TxOut.size());
  for (const auto& out : TxOut) {
    externalapi::ScriptPublicKey script;
    // With an empty script both fields keep their defaults. An output of version 5 without script
    // bytes is copied as version 0, while version 6 with one byte stays 6, so a copy can differ
    // from its source.
    if (!out.ScriptPubKey.Script.empty()) {
      script.Script.assign(out.ScriptPubKey.Script.begin(), out.ScriptPubKey.Script.end());
      script.Version = out.ScriptPubKey.Version;
    }
    copy->TxOut.push_back(appmessage::TxOut{out.Value, std::move(script)});
  }
  return copy;
}

void MsgBlock::ClearTransactions() {
  // Swapping in a new vector gives up the old buffer; clear() would keep it, however large it had
  // grown.
  std::vector<MsgTx> fresh;
  fresh.reserve(defaultTransactionAlloc);
  Transactions = std::move(fresh);
}

void MsgBlock::ConvertToPartial(
    const std::optional<externalapi::DomainSubnetworkID>& subnetworkID) {
  for (auto& tx : Transactions) {
    // Only an exact match keeps its payload. For an id X, native and coinbase transactions are
    // emptied too unless X is their own subnetwork.
    if (!subnetworkID.has_value() || tx.SubnetworkID != *subnetworkID) {
      // emplace() leaves a present, empty payload even where it was absent before. The old bytes
      // are gone, so a caller who still needs the full block must copy it first.
      tx.Payload.emplace();
    }
  }
}

// Constructors.

std::shared_ptr<MsgRequestAddresses> NewMsgRequestAddresses(
    bool includeAllSubnetworks, std::optional<externalapi::DomainSubnetworkID> subnetworkID) {
  auto msg = std::make_shared<MsgRequestAddresses>();
  // The two settings are stored independently; a subnetwork id is kept even when all subnetworks
  // are asked for.
  msg->IncludeAllSubnetworks = includeAllSubnetworks;
  msg->SubnetworkID = subnetworkID;
  return msg;
}

std::shared_ptr<MsgAddresses> NewMsgAddresses(std::vector<NetAddress> addressList) {
  auto msg = std::make_shared<MsgAddresses>();
  // Lists are taken by value and moved, so a caller who passes a temporary or moves its list in
  // avoids copying the elements.
  msg->AddressList = std::move(addressList);
  return msg;
}

std::shared_ptr<MsgRequestHeaders> NewMsgRequstHeaders(const externalapi::DomainHash& lowHash,
                                                       const externalapi::DomainHash& highHash) {
  auto msg = std::make_shared<MsgRequestHeaders>();
  // Low comes first here, but high comes first in NewMsgIBDRequestChainBlockLocator. Both are
  // plain hashes, so swapped arguments still compile.
  msg->LowHash = lowHash;
  msg->HighHash = highHash;
  return msg;
}

std::shared_ptr<MsgPing> NewMsgPing(std::uint64_t nonce) {
  auto msg = std::make_shared<MsgPing>();
  msg->Nonce = nonce;
  return msg;
}

std::shared_ptr<MsgPong> NewMsgPong(std::uint64_t nonce) {
  auto msg = std::make_shared<MsgPong>();
  // Stored as given; nothing here ties the nonce to an earlier ping.
  msg->Nonce = nonce;
  return msg;
}

std::shared_ptr<MsgRequestBlockLocator> NewMsgRequestBlockLocator(
    const externalapi::DomainHash& highHash, std::uint32_t limit) {
  auto msg = std::make_shared<MsgRequestBlockLocator>();
  msg->HighHash = highHash;
  msg->Limit = limit;
  return msg;
}

std::shared_ptr<MsgBlockLocator> NewMsgBlockLocator(
    std::vector<externalapi::DomainHash> locatorHashes) {
  auto msg = std::make_shared<MsgBlockLocator>();
  msg->BlockLocatorHashes = std::move(locatorHashes);
  return msg;
}

std::shared_ptr<MsgInvRelayBlock> NewMsgInvBlock(const externalapi::DomainHash& hash) {
  auto msg = std::make_shared<MsgInvRelayBlock>();
  msg->Hash = hash;
  return msg;
}

std::shared_ptr<MsgRequestRelayBlocks> NewMsgRequestRelayBlocks(
    std::vector<externalapi::DomainHash> hashes) {
  auto msg = std::make_shared<MsgRequestRelayBlocks>();
  // NewMsgRequestIBDBlocks fills a field of the same name and type, so the message type alone
  // tells the two requests apart.
  msg->Hashes = std::move(hashes);
  return msg;
}

std::shared_ptr<MsgInvTransaction> NewMsgInvTransaction(
    std::vector<externalapi::DomainTransactionID> ids) {
  auto msg = std::make_shared<MsgInvTransaction>();
  msg->TxIDs = std::move(ids);
  return msg;
}

std::shared_ptr<MsgRequestTransactions> NewMsgRequestTransactions(
    std::vector<externalapi::DomainTransactionID> ids) {
  auto msg = std::make_shared<MsgRequestTransactions>();
  msg->IDs = std::move(ids);
  return msg;
}

std::shared_ptr<MsgTransactionNotFound> NewMsgTransactionNotFound(
    const externalapi::DomainTransactionID& id) {
  auto msg = std::make_shared<MsgTransactionNotFound>();
  // Holds a single id, so reporting several missing transactions takes several messages.
  msg->ID = id;
  return msg;
}

std::shared_ptr<MsgReject> NewMsgReject(std::string reason) {
  auto msg = std::make_shared<MsgReject>();
  msg->Reason = std::move(reason);
  return msg;
}

std::shared_ptr<MsgRequestPruningPointUTXOSet> NewMsgRequestPruningPointUTXOSet(
    const externalapi::DomainHash& pruningPointHash) {
  auto msg = std::make_shared<MsgRequestPruningPointUTXOSet>();
  msg->PruningPointHash = pruningPointHash;
  return msg;
}

std::shared_ptr<MsgPruningPointUTXOSetChunk> NewMsgPruningPointUTXOSetChunk(
    std::vector<OutpointAndUTXOEntryPair> outpointAndUTXOEntryPairs) {
  auto msg = std::make_shared<MsgPruningPointUTXOSetChunk>();
  msg->OutpointAndUTXOEntryPairs = std::move(outpointAndUTXOEntryPairs);
  return msg;
}

std::shared_ptr<MsgIBDBlockLocatorHighestHash> NewMsgIBDBlockLocatorHighestHash(
    const externalapi::DomainHash& highestHash) {
  auto msg = std::make_shared<MsgIBDBlockLocatorHighestHash>();
  msg->HighestHash = highestHash;
  return msg;
}

std::shared_ptr<BlockHeadersMessage> NewBlockHeadersMessage(
    std::vector<MsgBlockHeader> blockHeaders) {
  auto msg = std::make_shared<BlockHeadersMessage>();
  msg->BlockHeaders = std::move(blockHeaders);
  return msg;
}

std::shared_ptr<MsgIBDBlock> NewMsgIBDBlock(MsgBlock msgBlock) {
  auto msg = std::make_shared<MsgIBDBlock>();
  // The block held is itself a message with a message number of its own, separate from that of the
  // message around it.
  msg->MsgBlock = std::move(msgBlock);
  return msg;
}

std::shared_ptr<MsgRequestIBDBlocks> NewMsgRequestIBDBlocks(
    std::vector<externalapi::DomainHash> hashes) {
  auto msg = std::make_shared<MsgRequestIBDBlocks>();
  msg->Hashes = std::move(hashes);
  return msg;
}

std::shared_ptr<MsgPruningPoints> NewMsgPruningPoints(std::vector<MsgBlockHeader> headers) {
  auto msg = std::make_shared<MsgPruningPoints>();
  msg->Headers = std::move(headers);
  return msg;
}

std::shared_ptr<MsgRequestIBDChainBlockLocator> NewMsgIBDRequestChainBlockLocator(
    std::optional<externalapi::DomainHash> highHash,
    std::optional<externalapi::DomainHash> lowHash) {
  auto msg = std::make_shared<MsgRequestIBDChainBlockLocator>();
  // High first, then low. An absent bound stays absent and is not turned into a zero hash.
  msg->HighHash = highHash;
  msg->LowHash = lowHash;
  return msg;
}

std::shared_ptr<MsgIBDChainBlockLocator> NewMsgIBDChainBlockLocator(
    std::vector<externalapi::DomainHash> locatorHashes) {
  auto msg = std::make_shared<MsgIBDChainBlockLocator>();
  msg->BlockLocatorHashes = std::move(locatorHashes);
  return msg;
}

std::shared_ptr<MsgRequestAnticone> NewMsgRequestAnticone(
    const externalapi::DomainHash& blockHash, const externalapi::DomainHash& contextHash) {
  auto msg = std::make_shared<MsgRequestAnticone>();
  msg->BlockHash = blockHash;
  msg->ContextHash = contextHash;
  return msg;
}

// Token pasting forms the name: MsgReady yields NewMsgReady.
#define QEL_DEFINE_FIELDLESS_CONSTRUCTOR(type) \
  std::shared_ptr<type> New##type() { return std::make_shared<type>(); }
// Uses the same list that declares the types, so a name added there gets both its class and its
// constructor. The entries have no separators, which works because a function body needs no
// semicolon after it.
QEL_FIELDLESS_P2P_MESSAGES(QEL_DEFINE_FIELDLESS_CONSTRUCTOR)

}  // namespace app::appmessage
