#pragma once

// The records nested inside P2P messages: block header, transaction with its
// inputs, outputs and outpoints, network address, UTXO entries and GHOSTDAG
// data. None of them is a message of its own.
//
// Required parts are held by value; only what may be absent is optional.
// Byte strings are owned: the domain converters copy them, so a message
// shares no buffer with the consensus value it came from.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/consensus/model/externalapi/blocklevelparents.h"
#include "domain/consensus/model/externalapi/hash.h"
#include "domain/consensus/model/externalapi/subnetworkid.h"
#include "domain/consensus/model/externalapi/transaction.h"
#include "util/bigint/bigint.h"
#include "util/mstime/mstime.h"
#include "util/network/tcpaddress.h"

namespace app::appmessage {

namespace externalapi = domain::consensus::model::externalapi;

// The header of a block in P2P messages. It has no command and never travels
// alone.
struct MsgBlockHeader {
  std::uint16_t Version = 0;
  // Level 0 (the direct parents) first.
  std::vector<externalapi::BlockLevelParents> Parents;
  externalapi::DomainHash HashMerkleRoot;
  externalapi::DomainHash AcceptedIDMerkleRoot;
  externalapi::DomainHash UTXOCommitment;
  util::mstime::Time Timestamp;
  std::uint32_t Bits = 0;
  std::uint64_t Nonce = 0;
  std::uint64_t DAAScore = 0;
  std::uint64_t BlueScore = 0;
  util::bigint::BigInt BlueWork;
  externalapi::DomainHash PruningPoint;

  // The hash of the domain header this header converts to; computed anew on
  // every call.
  externalapi::DomainHash BlockHash() const;
};

struct Outpoint {
  externalapi::DomainTransactionID TxID;
  std::uint32_t Index = 0;

  // "<64 hex digits of TxID>:<decimal index>".
  std::string String() const;
};

Outpoint NewOutpoint(const externalapi::DomainTransactionID& txID, std::uint32_t index);

struct TxIn {
  Outpoint PreviousOutpoint;
  std::vector<std::uint8_t> SignatureScript;
  std::uint64_t Sequence = 0;
  std::uint8_t SigOpCount = 0;
};

TxIn NewTxIn(const Outpoint& prevOut, std::vector<std::uint8_t> signatureScript,
             std::uint64_t sequence, std::uint8_t sigOpCount);

struct TxOut {
  std::uint64_t Value = 0;
  externalapi::ScriptPublicKey ScriptPubKey;
};

// A peer's network address as the address messages carry it.
struct NetAddress {
  util::mstime::Time Timestamp;
  // 4 bytes for IPv4 or 16; a peer may send other lengths, which print as
  // hexadecimal.
  std::vector<std::uint8_t> IP;
  std::uint16_t Port = 0;

  util::network::TCPAddress TCPAddress() const;
  // The TCP address's text: "ip:port", an IPv6 address in brackets.
  std::string String() const;
};

NetAddress NewNetAddressTimestamp(util::mstime::Time timestamp, std::vector<std::uint8_t> ip,
                                  std::uint16_t port);
// Time-stamped now, to the nearest millisecond.
NetAddress NewNetAddressIPPort(std::vector<std::uint8_t> ip, std::uint16_t port);
// The TCP address's IP and port, time-stamped now; the zone is dropped.
NetAddress NewNetAddress(const util::network::TCPAddress& addr);

struct UTXOEntry {
  std::uint64_t Amount = 0;
  externalapi::ScriptPublicKey ScriptPublicKey;
  std::uint64_t BlockDAAScore = 0;
  bool IsCoinbase = false;
};

struct OutpointAndUTXOEntryPair {
  appmessage::Outpoint Outpoint;
  appmessage::UTXOEntry UTXOEntry;
};

struct BluesAnticoneSizes {
  externalapi::DomainHash BlueHash;
  externalapi::KType AnticoneSize = 0;
};

struct BlockGHOSTDAGData {
  std::uint64_t BlueScore = 0;
  util::bigint::BigInt BlueWork;
  // Absent for a block without a selected parent (genesis).
  std::optional<externalapi::DomainHash> SelectedParent;
  std::vector<externalapi::DomainHash> MergeSetBlues;
  std::vector<externalapi::DomainHash> MergeSetReds;
  // Built from the domain's map, so in no fixed order.
  std::vector<appmessage::BluesAnticoneSizes> BluesAnticoneSizes;
};

struct BlockGHOSTDAGDataHashPair {
  externalapi::DomainHash Hash;
  BlockGHOSTDAGData GHOSTDAGData;
};

// One DAA-window entry of MsgTrustedData.
struct TrustedDataDAAHeader {
  MsgBlockHeader Header;
  BlockGHOSTDAGData GHOSTDAGData;
};

}  // namespace app::appmessage
