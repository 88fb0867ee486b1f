#include "domain/consensus/utils/consensushashing/consensushashing.h"

#include <bit>
#include <cstring>
#include <memory>
#include <optional>

#include "domain/consensus/utils/hashes/hashes.h"
#include "domain/consensus/utils/subnetworks/subnetworks.h"

namespace domain::consensus::utils::consensushashing {

namespace {

// Lays a byte form out in memory the caller has sized exactly: no bounds
// checks and no error paths, so the field writes compile to plain stores.
class flatWriter {
 public:
  explicit flatWriter(std::uint8_t* at) : at_(at) {}

  template <typename U>
  requires std::is_unsigned_v<U>
  void Uint(U value) {
    // One store where the machine is little-endian: byte-wise stores through
    // a byte pointer are not always merged, and each may alias a field read
    // next.
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(at_, &value, sizeof(U));
    } else {
      for (size_t i = 0; i < sizeof(U); ++i) at_[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    at_ += sizeof(U);
  }
  template <size_t N>
  void Bytes(std::span<const std::uint8_t, N> bytes) {
    if constexpr (N != std::dynamic_extent) {
      std::memcpy(at_, bytes.data(), N);
    } else if (bytes.size() <= kShortCopy) {
      copyShort(bytes.data(), bytes.size());
    } else {
      std::memcpy(at_, bytes.data(), bytes.size());
    }
    at_ += bytes.size();
  }
  void ByteString(std::span<const std::uint8_t> bytes) {
    Uint(static_cast<std::uint64_t>(bytes.size()));
    Bytes(bytes);
  }
  std::uint8_t* At() const { return at_; }

 private:
  // Scripts are mostly 30 to 70 bytes: a call into the library's memcpy
  // for each costs more than copying them with a few fixed-size moves that
  // may overlap.
  static constexpr size_t kShortCopy = 128;
  // REQUIRES: n <= kShortCopy.
  void copyShort(const std::uint8_t* from, size_t n) {
    if (n >= 16) {
      for (size_t i = 0; i + 16 < n; i += 16) std::memcpy(at_ + i, from + i, 16);
      std::memcpy(at_ + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
      std::memcpy(at_, from, 8);
      std::memcpy(at_ + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(at_, from, 4);
      std::memcpy(at_ + n - 4, from + n - 4, 4);
    } else if (n > 0) {
      // One to three bytes: the first, the middle and the last cover them.
      at_[0] = from[0];
      at_[n / 2] = from[n / 2];
      at_[n - 1] = from[n - 1];
    }
  }

  std::uint8_t* at_;
};

constexpr size_t kHashSize = model::externalapi::DomainHashSize;
constexpr size_t kSubnetworkIDSize = model::externalapi::DomainSubnetworkIDSize;

using model::externalapi::BlockHeaderFields;
using model::externalapi::DomainHash;
static_assert(sizeof(DomainHash) == kHashSize && std::is_trivially_copyable_v<DomainHash> &&
                  std::is_standard_layout_v<DomainHash>,
              "a vector of hashes must be its hashes' bytes back to back");

size_t headerSize(const BlockHeaderFields& f, size_t blueWorkSize) {
  size_t size = 2 + 8;
  for (const auto& level : f.Parents) size += 8 + kHashSize * level.size();
  size += 3 * kHashSize + 8 + 4 + 8 + 8 + 8;
  return size + 8 + blueWorkSize + kHashSize;
}

// REQUIRES: `out` holds headerSize(f, blueWorkSize) bytes, and blueWorkSize
// is f.BlueWork.ByteLenBE().
void encodeHeader(const BlockHeaderFields& f, size_t blueWorkSize, std::uint8_t* out, size_t size) {
  flatWriter w(out);
  w.Uint(f.Version);
  w.Uint(static_cast<std::uint64_t>(f.Parents.size()));
  for (const auto& level : f.Parents) {
    w.Uint(static_cast<std::uint64_t>(level.size()));
    // A level's hashes lie back to back in memory, exactly as written: one
    // copy instead of one per parent.
    w.Bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(level.data()),
                                          kHashSize * level.size()));
  }
  w.Bytes(f.HashMerkleRoot.Bytes());
  w.Bytes(f.AcceptedIDMerkleRoot.Bytes());
  w.Bytes(f.UTXOCommitment.Bytes());
  w.Uint(static_cast<std::uint64_t>(f.TimeInMilliseconds));
  w.Uint(f.Bits);
  w.Uint(f.Nonce);
  w.Uint(f.DAAScore);
  w.Uint(f.BlueScore);
  w.Uint(static_cast<std::uint64_t>(blueWorkSize));
  std::uint8_t* magnitude = w.At();
  f.BlueWork.CopyBytesBE(std::span(magnitude, blueWorkSize));
  w = flatWriter(magnitude + blueWorkSize);
  w.Bytes(f.PruningPoint.Bytes());
  QEL_CHECK(w.At() == out + size, "header laid out in %d bytes, sized %d", w.At() - out, size);
}

// A header that keeps no fields value of its own (a test double) is read
// field by field into one.
BlockHeaderFields copyFields(const BaseBlockHeader& header) {
  return BlockHeaderFields{header.Version(),        header.Parents(),
                           header.HashMerkleRoot(), header.AcceptedIDMerkleRoot(),
                           header.UTXOCommitment(), header.TimeInMilliseconds(),
                           header.Bits(),           header.Nonce(),
                           header.DAAScore(),       header.BlueScore(),
                           header.BlueWork(),       header.PruningPoint()};
}

// The form's layout is a template argument, so that the form without
// signature scripts sizes its inputs without a loop and neither form tests
// the encoding per input.
template <bool kFull>
size_t transactionSize(const DomainTransaction& tx) {
  constexpr size_t kInputFixed = kHashSize + 4 + 8 + 8 + (kFull ? 1 : 0);
  size_t size = 2 + 8 + kInputFixed * tx.Inputs.size();
  if constexpr (kFull) {
    for (const auto& input : tx.Inputs) size += input.SignatureScript.size();
  }
  size += 8;
  for (const auto& output : tx.Outputs) size += 8 + 2 + 8 + output.ScriptPublicKey.Script.size();
  return size + 8 + kSubnetworkIDSize + 8 + 8 + tx.Payload.size();
}

// REQUIRES: `out` holds transactionSize<kFull>(tx) bytes.
template <bool kFull>
void encodeTransaction(const DomainTransaction& tx, std::uint8_t* out, size_t size) {
  flatWriter w(out);
  w.Uint(tx.Version);
  w.Uint(static_cast<std::uint64_t>(tx.Inputs.size()));
  // Each element's fields are read before any of its bytes are written:
  // a byte store may alias anything, so a field read after one is read
  // again, and stalls behind the stores still in flight.
  for (const auto& input : tx.Inputs) {
    const std::uint32_t index = input.PreviousOutpoint.Index;
    const std::uint64_t sequence = input.Sequence;
    const std::uint8_t sigOpCount = input.SigOpCount;
    const std::span<const std::uint8_t> signatureScript(input.SignatureScript);
    w.Bytes(input.PreviousOutpoint.TransactionID.Bytes());
    w.Uint(index);
    if constexpr (kFull) {
      w.ByteString(signatureScript);
      w.Uint(sigOpCount);
    } else {
      w.Uint(std::uint64_t{0});
    }
    w.Uint(sequence);
  }
  w.Uint(static_cast<std::uint64_t>(tx.Outputs.size()));
  for (const auto& output : tx.Outputs) {
    const std::uint64_t value = output.Value;
    const std::uint16_t version = output.ScriptPublicKey.Version;
    const std::span<const std::uint8_t> script(output.ScriptPublicKey.Script);
    w.Uint(value);
    w.Uint(version);
    w.ByteString(script);
  }
  w.Uint(tx.LockTime);
  w.Bytes(tx.SubnetworkID.Bytes());
  w.Uint(tx.Gas);
  w.ByteString(tx.Payload);
  QEL_CHECK(w.At() == out + size, "transaction laid out in %d bytes, sized %d", w.At() - out, size);
}

// Byte forms up to this size are laid out on the stack: every header with a
// plausible parent count and every ordinary transaction. Bigger ones take
// one allocation, small beside hashing that many bytes.
constexpr size_t kStackFormSize = 4096;

// Keyed BLAKE3 of the `size` bytes `encode` lays out.
template <typename Encode>
DomainHash hashLaidOut(const hashes::Blake3Key& key, size_t size, const Encode& encode) {
  if (size <= kStackFormSize) {
    // Block-aligned, so that no 64-byte block BLAKE3 reads straddles two
    // cache lines.
    alignas(64) std::uint8_t buffer[kStackFormSize];
    encode(buffer);
    return DomainHash(hashes::Blake3Keyed(key, std::span(buffer, size)));
  }
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  encode(buffer.get());
  return DomainHash(hashes::Blake3Keyed(key, std::span(buffer.get(), size)));
}

template <bool kFull>
DomainHash transactionHash(const hashes::Blake3Key& key, const DomainTransaction& tx) {
  const size_t size = transactionSize<kFull>(tx);
  return hashLaidOut(key, size,
                     [&](std::uint8_t* out) { encodeTransaction<kFull>(tx, out, size); });
}

}  // namespace

std::vector<std::uint8_t> HeaderBytes(const BaseBlockHeader& header) {
  const BlockHeaderFields* fields = header.Fields();
  std::optional<BlockHeaderFields> copied;
  if (fields == nullptr) fields = &copied.emplace(copyFields(header));
  const size_t blueWorkSize = fields->BlueWork.ByteLenBE();
  const size_t size = headerSize(*fields, blueWorkSize);
  std::vector<std::uint8_t> bytes(size);
  encodeHeader(*fields, blueWorkSize, bytes.data(), size);
  return bytes;
}

std::vector<std::uint8_t> TransactionBytes(const DomainTransaction& tx, TxEncoding encoding) {
  std::vector<std::uint8_t> bytes;
  if (encoding == TxEncoding::txEncodingFull) {
    bytes.resize(transactionSize<true>(tx));
    encodeTransaction<true>(tx, bytes.data(), bytes.size());
  } else {
    bytes.resize(transactionSize<false>(tx));
    encodeTransaction<false>(tx, bytes.data(), bytes.size());
  }
  return bytes;
}

DomainHash HeaderHash(const BaseBlockHeader& header) {
  const BlockHeaderFields* fields = header.Fields();
  std::optional<BlockHeaderFields> copied;
  if (fields == nullptr) [[unlikely]]
    fields = &copied.emplace(copyFields(header));
  const size_t blueWorkSize = fields->BlueWork.ByteLenBE();
  const size_t size = headerSize(*fields, blueWorkSize);
  return hashLaidOut(hashes::kBlockHashKey, size,
                     [&](std::uint8_t* out) { encodeHeader(*fields, blueWorkSize, out, size); });
}

DomainHash BlockHash(const DomainBlock& block) { return HeaderHash(*block.Header); }

DomainHash TransactionHash(const DomainTransaction& tx) {
  return transactionHash<true>(hashes::kTransactionHashKey, tx);
}

DomainTransactionID TransactionID(const DomainTransaction& tx) {
  if (auto cached = tx.ID.Get()) return *cached;
  // A coinbase transaction's ID covers its signature scripts too.
  const DomainTransactionID id(tx.SubnetworkID == subnetworks::SubnetworkIDCoinbase
                                   ? transactionHash<true>(hashes::kTransactionIDKey, tx)
                                   : transactionHash<false>(hashes::kTransactionIDKey, tx));
  tx.ID.Set(id);
  // Another task may have published first; both computed the same bytes.
  return id;
}

std::vector<DomainTransactionID> TransactionIDs(
    const std::vector<std::shared_ptr<DomainTransaction>>& txs) {
  std::vector<DomainTransactionID> ids;
  ids.reserve(txs.size());
  for (const auto& tx : txs) ids.push_back(TransactionID(*tx));
  return ids;
}

}  // namespace domain::consensus::utils::consensushashing
