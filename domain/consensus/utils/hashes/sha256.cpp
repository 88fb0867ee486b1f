/*
 * Wraps an OpenSSL digest context in a writer that can be copied in mid-message. Each writer owns
 * its context through a pointer; copying duplicates the running digest, and moving hands the
 * context over. Digests are taken from a temporary copy, so a writer can continue afterwards. The
 * prototype for ECDSA signing hashes relies on the same copying.
 */
#include "domain/consensus/utils/hashes/sha256.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string_view>

namespace domain::consensus::utils::hashes {

namespace {

// OpenSSL only fails here on allocation failure or a broken build.
void checkOpenSSL(int ok, const char* what) { QEL_CHECK(ok == 1, "OpenSSL %s failed", what); }

}  // namespace

// Sole owner of one context. Copying is deleted because two owners would free the same pointer
// twice.
struct SHA256Writer::state {
  EVP_MD_CTX* ctx = nullptr;
  state() : ctx(EVP_MD_CTX_new()) { QEL_CHECK(ctx != nullptr, "EVP_MD_CTX_new failed"); }
  ~state() { EVP_MD_CTX_free(ctx); }
  state(const state&) = delete;
  state& operator=(const state&) = delete;
};

SHA256Writer::SHA256Writer() : state_(std::make_unique<state>()) {
  checkOpenSSL(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr), "EVP_DigestInit_ex");
}

SHA256Writer::SHA256Writer(const SHA256Writer& other) : state_(std::make_unique<state>()) {
  checkOpenSSL(EVP_MD_CTX_copy_ex(state_->ctx, other.state_->ctx), "EVP_MD_CTX_copy_ex");
}

SHA256Writer& SHA256Writer::operator=(const SHA256Writer& other) {
  if (this != &other) {
    // A moved-from writer has no state and needs a new one before it can be assigned to. Its other
    // methods dereference state_ without this check.
    if (!state_) state_ = std::make_unique<state>();
    checkOpenSSL(EVP_MD_CTX_copy_ex(state_->ctx, other.state_->ctx), "EVP_MD_CTX_copy_ex");
  }
  return *this;
}

// Defaulted here, where state is a complete type, because unique_ptr needs that to delete it.
SHA256Writer::SHA256Writer(SHA256Writer&&) noexcept = default;
SHA256Writer& SHA256Writer::operator=(SHA256Writer&&) noexcept = default;
SHA256Writer::~SHA256Writer() = default;

void SHA256Writer::InfallibleWrite(std::span<const std::uint8_t> bytes) {
  checkOpenSSL(EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()), "EVP_DigestUpdate");
}

DomainHash SHA256Writer::Finalize() const {
  // Finalising consumes an EVP context, so finalise a copy and keep ours.
  state copy;
  checkOpenSSL(EVP_MD_CTX_copy_ex(copy.ctx, state_->ctx), "EVP_MD_CTX_copy_ex");
  model::externalapi::HashArray out{};
  unsigned int len = 0;
  checkOpenSSL(EVP_DigestFinal_ex(copy.ctx, out.data(), &len), "EVP_DigestFinal_ex");
  // The digest length comes from OpenSSL and must fill the array exactly.
  QEL_CHECK(len == out.size(), "SHA-256 digest of %d bytes", len);
  return DomainHash(out);
}

std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// The static is initialised once, even with concurrent first calls. Returning it by value gives
// each caller its own context, so their writes never reach the prototype.
SHA256Writer NewTransactionSigningHashECDSAWriter() {
  // Computed once; every writer starts as a copy of this fed state.
  static const SHA256Writer prototype = [] {
    constexpr std::string_view kDomain = "TransactionSigningHashECDSA";
    const auto domainHash = Sha256(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(kDomain.data()), kDomain.size()));
    SHA256Writer w;
    w.InfallibleWrite(domainHash);
    return w;
  }();
  return prototype;
}

}  // namespace domain::consensus::utils::hashes
