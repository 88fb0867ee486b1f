#pragma once

// The records that RPC messages carry: blocks, headers and transactions in
// their RPC form (hashes, IDs, scripts and payloads as lower-case
// hexadecimal text, exactly as on the wire; nothing here parses them), UTXO
// and mempool entries, balances, peer information and the reject reason of
// a submitted block.
//
// Sub-records are held by value, except those that are absent in practice:
// every VerboseData, and the few fields marked optional below.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace app::appmessage {

struct RPCBlockLevelParents {
  std::vector<std::string> ParentHashes;
};

struct RPCBlockHeader {
  // Only values up to 65535 are accepted on receipt.
  std::uint32_t Version = 0;
  // Level 0 first.
  std::vector<RPCBlockLevelParents> Parents;
  std::string HashMerkleRoot;
  std::string AcceptedIDMerkleRoot;
  std::string UTXOCommitment;
  // Milliseconds since the Unix epoch.
  std::int64_t Timestamp = 0;
  std::uint32_t Bits = 0;
  std::uint64_t Nonce = 0;
  std::uint64_t DAAScore = 0;
  std::uint64_t BlueScore = 0;
  std::string BlueWork;
  std::string PruningPoint;
};

struct RPCBlockVerboseData {
  std::string Hash;
  double Difficulty = 0;
  std::string SelectedParentHash;
  std::vector<std::string> TransactionIDs;
  bool IsHeaderOnly = false;
  std::uint64_t BlueScore = 0;
  std::vector<std::string> ChildrenHashes;
  std::vector<std::string> MergeSetBluesHashes;
  std::vector<std::string> MergeSetRedsHashes;
  bool IsChainBlock = false;
};

struct RPCOutpoint {
  std::string TransactionID;
  std::uint32_t Index = 0;
};

struct RPCTransactionInputVerboseData {};

struct RPCTransactionInput {
  RPCOutpoint PreviousOutpoint;
  std::string SignatureScript;
  std::uint64_t Sequence = 0;
  std::uint8_t SigOpCount = 0;
  std::optional<RPCTransactionInputVerboseData> VerboseData;
};

struct RPCScriptPublicKey {
  std::uint16_t Version = 0;
  std::string Script;
};

struct RPCTransactionOutputVerboseData {
  std::string ScriptPublicKeyType;
  std::string ScriptPublicKeyAddress;
};

struct RPCTransactionOutput {
  std::uint64_t Amount = 0;
  RPCScriptPublicKey ScriptPublicKey;
  std::optional<RPCTransactionOutputVerboseData> VerboseData;
};

struct RPCTransactionVerboseData {
  std::string TransactionID;
  std::string Hash;
  std::uint64_t Mass = 0;
  std::string BlockHash;
  std::uint64_t BlockTime = 0;
};

struct RPCTransaction {
  std::uint16_t Version = 0;
  std::vector<RPCTransactionInput> Inputs;
  std::vector<RPCTransactionOutput> Outputs;
  std::uint64_t LockTime = 0;
  std::string SubnetworkID;
  std::uint64_t Gas = 0;
  std::string Payload;
  std::optional<RPCTransactionVerboseData> VerboseData;
};

struct RPCBlock {
  RPCBlockHeader Header;
  // The coinbase first.
  std::vector<RPCTransaction> Transactions;
  std::optional<RPCBlockVerboseData> VerboseData;
};

struct RPCUTXOEntry {
  std::uint64_t Amount = 0;
  RPCScriptPublicKey ScriptPublicKey;
  std::uint64_t BlockDAAScore = 0;
  bool IsCoinbase = false;
};

struct UTXOsByAddressesEntry {
  std::string Address;
  RPCOutpoint Outpoint;
  // Absent in the entries of removed UTXOs.
  std::optional<RPCUTXOEntry> UTXOEntry;
};

struct MempoolEntry {
  std::uint64_t Fee = 0;
  RPCTransaction Transaction;
  bool IsOrphan = false;
};

struct MempoolEntryByAddress {
  std::string Address;
  std::vector<MempoolEntry> Receiving;
  std::vector<MempoolEntry> Sending;
};

struct BalancesByAddressesEntry {
  std::string Address;
  std::uint64_t Balance = 0;
};

// A record, not a message, despite its name.
struct GetConnectedPeerInfoMessage {
  // The peer's 16-byte identity as 32 hexadecimal digits.
  std::string ID;
  std::string Address;
  std::int64_t LastPingDuration = 0;
  bool IsOutbound = false;
  std::int64_t TimeOffset = 0;
  std::string UserAgent;
  std::uint32_t AdvertisedProtocolVersion = 0;
  std::int64_t TimeConnected = 0;
  bool IsIBDPeer = false;
};

// A record, not a message, despite its name.
struct GetPeerAddressesKnownAddressMessage {
  std::string Addr;
};

struct AcceptedTransactionIDs {
  std::string AcceptingBlockHash;
  std::vector<std::string> AcceptedTransactionIDs;
};

// Why a submitted block was refused. The values are those of the wire
// enumeration.
class RejectReason {
 public:
  constexpr RejectReason() = default;
  explicit constexpr RejectReason(std::uint8_t value) : value_(value) {}
  constexpr std::uint8_t Value() const { return value_; }
  // "None", "Block is invalid", "Node is in IBD"; "" for any other value.
  std::string String() const;
  friend constexpr bool operator==(RejectReason, RejectReason) = default;

 private:
  std::uint8_t value_ = 0;
};

inline constexpr RejectReason RejectReasonNone{0};
inline constexpr RejectReason RejectReasonBlockInvalid{1};
inline constexpr RejectReason RejectReasonIsInIBD{2};

}  // namespace app::appmessage
