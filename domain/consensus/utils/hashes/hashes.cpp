/*
 * Buffers small writes in front of a BLAKE3 hasher and offers one-shot functions that go straight
 * to the library. The message of a writer is what its hasher has taken in, followed by the first
 * pendingSize_ bytes of pending_. Taking a digest therefore flushes first, copying a writer
 * carries both parts, and a reset drops both. The key goes in at construction and stays with the
 * hasher state.
 */
#include "domain/consensus/utils/hashes/hashes.h"

#include <cstring>

extern "C" {
#include "blake3.h"
}

namespace domain::consensus::utils::hashes {

// The header reserves raw bytes without seeing the BLAKE3 type, so a library whose struct outgrows
// them must stop the build here.
static_assert(sizeof(blake3_hasher) <= 1920, "HashWriter storage too small for blake3_hasher");
static_assert(alignof(blake3_hasher) <= 8, "HashWriter storage under-aligned");
static_assert(BLAKE3_KEY_LEN == kBlake3KeySize);

namespace {

// Valid only after a constructor has placed a blake3_hasher in the bytes; launder yields a pointer
// to that object rather than to the array.
blake3_hasher* hasher(unsigned char* state) {
  return std::launder(reinterpret_cast<blake3_hasher*>(state));
}

}  // namespace

Blake3Key DomainKey(std::string_view domainName) {
  // Bounds the copy below. A 32-byte name is accepted and leaves no padding, while "BlockHash"
  // gives 9 name bytes and 23 zeros.
  QEL_CHECK(domainName.size() <= kBlake3KeySize, "domain name %s longer than a key",
            std::string(domainName));
  Blake3Key key{};
  std::memcpy(key.data(), domainName.data(), domainName.size());
  return key;
}

HashWriter::HashWriter() { blake3_hasher_init(::new (state_) blake3_hasher); }

HashWriter::HashWriter(const Blake3Key& key) {
  blake3_hasher_init_keyed(::new (state_) blake3_hasher, key.data());
}

// blake3_hasher is a plain C struct: copying its bytes copies the state.
HashWriter::HashWriter(const HashWriter& other) : pendingSize_(other.pendingSize_) {
  ::new (state_) blake3_hasher(*hasher(other.state_));
  // Bytes past pendingSize_ are unset and never read, so only the filled part is copied.
  std::memcpy(pending_, other.pending_, pendingSize_);
}

HashWriter& HashWriter::operator=(const HashWriter& other) {
  if (this != &other) {
    *hasher(state_) = *hasher(other.state_);
    std::memcpy(pending_, other.pending_, other.pendingSize_);
    pendingSize_ = other.pendingSize_;
  }
  return *this;
}

// This changes mutable members even when reached through a const method, so threads sharing one
// writer need a lock even for Sum.
void HashWriter::flush() const {
  if (pendingSize_ == 0) return;
  blake3_hasher_update(hasher(state_), pending_, pendingSize_);
  pendingSize_ = 0;
}

// Reached when the bytes do not fit behind the pending ones, which must go to the hasher first to
// keep the message in order. With 500 pending and 20 arriving, the 500 are hashed and the 20
// become the new pending bytes; 512 or more skip the buffer.
void HashWriter::writeSlow(std::span<const std::uint8_t> bytes) {
  flush();
  if (bytes.size() >= sizeof(pending_)) {
    blake3_hasher_update(hasher(state_), bytes.data(), bytes.size());
    return;
  }
  std::memcpy(pending_, bytes.data(), bytes.size());
  pendingSize_ = bytes.size();
}

std::array<std::uint8_t, 32> HashWriter::Sum() const {
  flush();
  std::array<std::uint8_t, 32> out;
  // Finalizing leaves the BLAKE3 state as it was, which is why later writes can extend the same
  // message.
  blake3_hasher_finalize(hasher(state_), out.data(), out.size());
  return out;
}

DomainHash HashWriter::Finalize() const { return DomainHash(Sum()); }

void HashWriter::Reset() {
  // Without this, bytes written before the reset would lead the next message.
  pendingSize_ = 0;
  blake3_hasher_reset(hasher(state_));
}

HashWriter NewBlockHashWriter() { return HashWriter(kBlockHashKey); }
HashWriter NewTransactionHashWriter() { return HashWriter(kTransactionHashKey); }
HashWriter NewTransactionIDWriter() { return HashWriter(kTransactionIDKey); }
HashWriter NewTransactionSigningHashWriter() { return HashWriter(kTransactionSigningHashKey); }
HashWriter NewMerkleBranchHashWriter() { return HashWriter(kMerkleBranchHashKey); }

std::array<std::uint8_t, 32> Blake3(std::span<const std::uint8_t> data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  std::array<std::uint8_t, 32> out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

std::array<std::uint8_t, 32> Blake3Keyed(const Blake3Key& key, std::span<const std::uint8_t> data) {
  blake3_hasher h;
  blake3_hasher_init_keyed(&h, key.data());
  blake3_hasher_update(&h, data.data(), data.size());
  std::array<std::uint8_t, 32> out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// A null key selects unkeyed hashing. The output is a stream, so a longer result begins with the
// same bytes as a shorter one.
std::vector<std::uint8_t> Blake3Extended(const Blake3Key* key, std::span<const std::uint8_t> data,
                                         size_t outputSize) {
  blake3_hasher h;
  if (key != nullptr) {
    blake3_hasher_init_keyed(&h, key->data());
  } else {
    blake3_hasher_init(&h);
  }
  blake3_hasher_update(&h, data.data(), data.size());
  std::vector<std::uint8_t> out(outputSize);
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

std::vector<std::string> ToStrings(const std::vector<DomainHash>& hashes) {
  std::vector<std::string> out;
  out.reserve(hashes.size());
  for (const auto& h : hashes) out.push_back(h.String());
  return out;
}

}  // namespace domain::consensus::utils::hashes
