/*
 * Creates, derives, reads and writes extended keys with libsecp256k1 for the curve and OpenSSL for
 * the hashes. A key starts from a seed in NewMaster or from a text in DeserializeExtendedKey;
 * DeriveFromPath then applies Child once per path element, and String turns the result back into
 * text through Serialize and base58. A usable key holds either a private key, from which PublicKey
 * computes and keeps the public one, or a public key alone, and IsPrivate selects the branch in
 * Child, Public and Serialize. The curve context is shared by the whole program and set up on
 * first use.
 */
#include "cmd/qelwallet/libqelwallet/bip32/bip32.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <secp256k1.h>
#include <string.h>

#include <charconv>
#include <cstring>

#include "cmd/qelwallet/libqelwallet/bip32/base58/base58.h"
#include "util/hex/hex.h"
#include "util/random/random.h"

namespace cmd::qelwallet::libqelwallet::bip32 {

using util::errors::Error;
using util::errors::Result;

namespace {

// One context for the program, randomised once against side channels of
// the private-key operations (a failed random source only skips that), then
// only read, which the library allows from any task.
const secp256k1_context* context() {
  // The initialiser of a local static runs once even when several tasks arrive together, and the
  // others wait for it. So no task can use the context while it is still being randomised.
  static secp256k1_context* const ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    QEL_CHECK(c != nullptr, "secp256k1_context_create failed");
    std::array<std::uint8_t, 32> seed{};
    // The `!` is needed because GCC still warns about an unused result after a plain cast to void.
    if (util::random::Bytes(seed).has_value()) (void)!secp256k1_context_randomize(c, seed.data());
    explicit_bzero(seed.data(), seed.size());
    return c;
  }();
  return ctx;
}

Error invalidPrivateKey() { return Error::New("invalid private key"); }
Error invalidPublicKey() { return Error::New("invalid public key"); }

// HMAC-SHA-512 over the concatenation of `parts`.
std::array<std::uint8_t, 64> hmacSHA512(
    std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts) {
  // The one-shot HMAC call takes one contiguous message, so the parts are joined first.
  std::vector<std::uint8_t> data;
  for (const auto& p : parts) data.insert(data.end(), p.begin(), p.end());
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  static const std::uint8_t kNothing = 0;
  // data() of an empty vector may be null. This happens for an empty seed, and the call then gets
  // a valid pointer with length 0.
  const std::uint8_t* input = data.empty() ? &kNothing : data.data();
  const bool ok = HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), input, data.size(),
                       out.data(), &len) != nullptr &&
                  len == out.size();
  // Wiped before the result is checked, so that the failing path clears the message too: it holds
  // the seed or, for a hardened child, the parent's private key.
  if (!data.empty()) explicit_bzero(data.data(), data.size());
  if (!ok) QEL_FATAL("writing to hmac should never fail");
  return out;
}

std::array<std::uint8_t, 32> doubleSHA256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> once{};
  std::array<std::uint8_t, 32> twice{};
  SHA256(data.data(), data.size(), once.data());
  SHA256(once.data(), once.size(), twice.data());
  return twice;
}

// The first 4 bytes of RIPEMD-160(SHA-256(compressed public key)).
std::array<std::uint8_t, 4> fingerprint(const std::array<std::uint8_t, 33>& publicKey) {
  std::array<std::uint8_t, 32> sha{};
  SHA256(publicKey.data(), publicKey.size(), sha.data());
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> ripemd{};
  unsigned int len = 0;
  // Some OpenSSL set-ups do not offer RIPEMD-160, so its absence is a real case and is reported by
  // name.
  QEL_CHECK(
      EVP_Digest(sha.data(), sha.size(), ripemd.data(), &len, EVP_ripemd160(), nullptr) == 1 &&
          len == 20,
      "RIPEMD-160 is not available");
  return {ripemd[0], ripemd[1], ripemd[2], ripemd[3]};
}

std::string hex4(std::span<const std::uint8_t> bytes) { return util::hex::Encode(bytes); }

// Must list the same private versions as toPublicVersion. A version missing here would have its
// private keys read as public ones; one missing there would make Public fail.
bool isPrivateVersion(const VersionBytes& v) {
  return v == BitcoinMainnetPrivate || v == OlvexMainnetPrivate || v == OlvexTestnetPrivate ||
         v == OlvexSimnetPrivate || v == OxapadevnetPrivate;
}

Result<std::array<std::uint8_t, 33>> publicKeyOf(const std::array<std::uint8_t, 32>& secret) {
  secp256k1_pubkey pub;
  if (secp256k1_ec_pubkey_create(context(), &pub, secret.data()) != 1) return invalidPrivateKey();
  std::array<std::uint8_t, 33> out{};
  // Both input and output: the library reads the buffer size from it and stores the written
  // length.
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(context(), out.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
  return out;
}

// Reads a decimal index the way the integer parser does, refusing a sign.
Result<std::int64_t> parseIndex(std::string_view text, std::string_view element) {
  // from_chars accepts a minus sign. "-1" would pass the upper bound in DeriveFromPath and become
  // index 4294967295 in the cast, so signs are refused first. The message shows the whole element,
  // with its trailing "'" if it has one.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    return Error::Newf("invalid index %s", std::string(element));
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return Error::Newf("strconv.ParseInt: parsing \"%s\": value out of range", std::string(text));
  }
  // from_chars stops at the first character that is no digit and still reports success, so "1a"
  // would read as 1 without the comparison of `end`. An empty element, as in "m/", also ends here.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Error::Newf("strconv.ParseInt: parsing \"%s\": invalid syntax", std::string(text));
  }
  return value;
}

}  // namespace

Result<VersionBytes> toPublicVersion(const VersionBytes& version) {
  static const std::pair<VersionBytes, VersionBytes> pairs[] = {
      {BitcoinMainnetPrivate, BitcoinMainnetPublic}, {OlvexMainnetPrivate, OlvexMainnetPublic},
      {OlvexTestnetPrivate, OlvexTestnetPublic},     {OlvexSimnetPrivate, OlvexSimnetPublic},
      {OxapadevnetPrivate, OxapadevnetPublic},
  };
  // Matches private versions alone: a public version is unknown here, which is why Public returns
  // early for a public key.
  for (const auto& [priv, pub] : pairs) {
    if (priv == version) return pub;
  }
  return Error::Newf("unknown version %s", hex4(version));
}

// The chain code is wiped as well, since with the public key it is enough to derive the
// non-hardened children. The class declares its copy operations and so has no move: returned or
// moved-from keys leave full copies, and each destructor clears its own bytes.
ExtendedKey::~ExtendedKey() {
  if (privateKey_) explicit_bzero(privateKey_->data(), privateKey_->size());
  explicit_bzero(ChainCode.data(), ChainCode.size());
}

Result<std::array<std::uint8_t, 33>> ExtendedKey::PublicKey() const {
  if (publicKey_) return *publicKey_;
  // A default-constructed key has neither half and stops here.
  QEL_CHECK(privateKey_.has_value(), "extended key without any key");
  QEL_ASSIGN_OR_RETURN(auto pub, publicKeyOf(*privateKey_));
  publicKey_ = pub;
  return pub;
}

// Hashes the parent key and the index with the chain code as HMAC key. The left half of the result
// is a number added to the parent key, the right half is the child's chain code. Adding the number
// to the private key, or its multiple of the generator to the public key, gives matching pairs, so
// for a non-hardened index a public parent reaches the same public child as its private parent.
Result<ExtendedKey> ExtendedKey::Child(std::uint32_t index) const {
  const bool hardened = index >= HardenedIndexStart;
  if (hardened && !IsPrivate()) {
    return Error::New("Cannot calculate hardened child for public key");
  }
  // The depth is one byte in the serialization: a deeper key could not be
  // written as what it is.
  if (Depth == 255) return Error::New("cannot derive a child below depth 255");
  // Needed in both cases: it is part of the non-hardened message and the source of the child's
  // parent fingerprint.
  auto parentPublic = PublicKey();
  if (!parentPublic) return parentPublic.error().Wrap("error serializing public key");
  const std::uint8_t indexBytes[4] = {
      static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
      static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
  std::array<std::uint8_t, 64> il_ir{};
  if (hardened) {
    // The zero byte pads the private key to the length of a compressed public key, so both kinds
    // of message have 37 bytes: 1 + 32 + 4 or 33 + 4.
    const std::uint8_t zero[1] = {0};
    il_ir = hmacSHA512(ChainCode, {zero, *privateKey_, indexBytes});
  } else {
    il_ir = hmacSHA512(ChainCode, {*parentPublic, indexBytes});
  }

  ExtendedKey child;
  child.Version = Version;
  child.Depth = static_cast<std::uint8_t>(Depth + 1);
  child.ParentFingerprint = fingerprint(*parentPublic);
  child.ChildNumber = index;
  std::memcpy(child.ChainCode.data(), il_ir.data() + 32, 32);
  // Points into il_ir, so il_ir may be wiped only after the addition below.
  const std::uint8_t* tweak = il_ir.data();
  if (IsPrivate()) {
    std::array<std::uint8_t, 32> secret = *privateKey_;
    // Fails when the tweak is not below the group order or the sum is zero. The child takes the
    // secret only on success, and both buffers are wiped before either return.
    const bool ok = secp256k1_ec_seckey_tweak_add(context(), secret.data(), tweak) == 1;
    if (ok) child.privateKey_ = secret;
    explicit_bzero(secret.data(), secret.size());
    explicit_bzero(il_ir.data(), il_ir.size());
    if (!ok) return Error::New("invalid tweak");
    return child;
  }
  secp256k1_pubkey pub;
  if (secp256k1_ec_pubkey_parse(context(), &pub, parentPublic->data(), parentPublic->size()) != 1) {
    return invalidPublicKey();
  }
  if (secp256k1_ec_pubkey_tweak_add(context(), &pub, tweak) != 1) {
    return Error::New("invalid tweak");
  }
  std::array<std::uint8_t, 33> childPublic{};
  size_t len = childPublic.size();
  secp256k1_ec_pubkey_serialize(context(), childPublic.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
  // With no private key set, the child reports itself as public, in line with the version copied
  // from its parent.
  child.publicKey_ = childPublic;
  return child;
}

// Reads the whole path before deriving, so a malformed element fails without any key computation.
// For example, "m/44'/5" gives the indexes 2147483692 (44 + 2^31) and 5.
Result<ExtendedKey> ExtendedKey::DeriveFromPath(std::string_view path) const {
  std::vector<std::string_view> elements;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    // Empty elements are kept: "m/" splits into "m" and "", and the second is then refused as an
    // index. An empty path has the one element "" and fails as a key type.
    elements.push_back(path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const std::string_view kind = elements[0];
  if (kind != "m" && kind != "M") {
    return Error::Newf("%s is an invalid extended key type", std::string(kind));
  }
  std::vector<std::uint32_t> indexes;
  for (size_t i = 1; i < elements.size(); ++i) {
    std::string_view text = elements[i];
    const bool hardened = !text.empty() && text.back() == '\'';
    if (hardened) text.remove_suffix(1);
    QEL_ASSIGN_OR_RETURN(const std::int64_t value, parseIndex(text, elements[i]));
    // Keeps the sum below within 32 bits: the largest accepted value, 2147483647, becomes
    // 4294967295 when hardened.
    if (value >= static_cast<std::int64_t>(HardenedIndexStart)) {
      return Error::Newf("max index value is %d but got %d", std::int64_t{HardenedIndexStart},
                         value);
    }
    indexes.push_back(static_cast<std::uint32_t>(value) + (hardened ? HardenedIndexStart : 0));
  }
  // The first step runs on this key itself, so that the public key it
  // computes stays here for the next derivation from the same key.
  ExtendedKey key;
  if (indexes.empty()) {
    key = *this;
  } else {
    QEL_ASSIGN_OR_RETURN(key, Child(indexes[0]));
  }
  for (size_t i = 1; i < indexes.size(); ++i) {
    QEL_ASSIGN_OR_RETURN(key, key.Child(indexes[i]));
  }
  // The public form is taken last, so that hardened steps under "M" can still use the private key.
  if (kind == "M") return key.Public();
  return key;
}

Result<ExtendedKey> ExtendedKey::Public() const {
  if (!IsPrivate()) return *this;
  auto pub = PublicKey();
  if (!pub) return pub.error().Wrap("error calculating publicKey");
  // NewMaster stores the version it is given without a check, so a private key with a version
  // outside the pairs is first refused here.
  QEL_ASSIGN_OR_RETURN(const auto version, toPublicVersion(Version));
  ExtendedKey out;
  out.publicKey_ = *pub;
  out.Version = version;
  // Depth, fingerprint, child number and chain code stay the same, so the public form describes
  // the same place in the tree and derives the same non-hardened children.
  out.Depth = Depth;
  out.ParentFingerprint = ParentFingerprint;
  out.ChildNumber = ChildNumber;
  out.ChainCode = ChainCode;
  return out;
}

std::array<std::uint8_t, SerializedKeySize> ExtendedKey::Serialize() const {
  std::array<std::uint8_t, SerializedKeySize> out{};
  std::memcpy(out.data(), Version.data(), 4);
  out[4] = Depth;
  std::memcpy(out.data() + 5, ParentFingerprint.data(), 4);
  out[9] = static_cast<std::uint8_t>(ChildNumber >> 24);
  out[10] = static_cast<std::uint8_t>(ChildNumber >> 16);
  out[11] = static_cast<std::uint8_t>(ChildNumber >> 8);
  out[12] = static_cast<std::uint8_t>(ChildNumber);
  std::memcpy(out.data() + 13, ChainCode.data(), 32);
  if (IsPrivate()) {
    // DeserializeExtendedKey requires this zero before a private key. It also brings the 32 bytes
    // to the 33 that a public key takes.
    out[45] = 0;
    std::memcpy(out.data() + 46, privateKey_->data(), 32);
  } else {
    auto pub = PublicKey();
    if (!pub) QEL_FATAL("error serializing key: %s", pub.error().Message());
    std::memcpy(out.data() + 45, pub->data(), 33);
  }
  // Covers the 78 bytes written so far (4 + 1 + 4 + 4 + 32 + 33), so it must be computed after the
  // other fields are in place.
  const auto checksum = doubleSHA256(std::span<const std::uint8_t>(out.data(), 78));
  std::memcpy(out.data() + 78, checksum.data(), 4);
  return out;
}

std::string ExtendedKey::String() const {
  auto bytes = Serialize();
  std::string text = base58::Encode(bytes);
  explicit_bzero(bytes.data(), bytes.size());
  return text;
}

Result<ExtendedKey> NewMaster(std::span<const std::uint8_t> seed, const VersionBytes& version) {
  // Spelled out as characters to get exactly 12 bytes: a string literal would add its terminating
  // zero to the HMAC key and change the derived keys.
  static constexpr std::uint8_t kKey[] = {'B', 'i', 't', 'c', 'o', 'i',
                                          'n', ' ', 's', 'e', 'e', 'd'};
  auto il_ir = hmacSHA512(kKey, {seed});
  std::array<std::uint8_t, 32> secret{};
  std::memcpy(secret.data(), il_ir.data(), 32);
  const bool valid = secp256k1_ec_seckey_verify(context(), secret.data()) == 1;
  ExtendedKey key;
  // Depth, fingerprint and child number keep their zero defaults, which is how a master key is
  // written.
  if (valid) {
    key.privateKey_ = secret;
    key.Version = version;
    std::memcpy(key.ChainCode.data(), il_ir.data() + 32, 32);
  }
  explicit_bzero(secret.data(), secret.size());
  explicit_bzero(il_ir.data(), il_ir.size());
  if (!valid) return invalidPrivateKey();
  return key;
}

Result<ExtendedKey> NewMasterWithPath(std::span<const std::uint8_t> seed, std::string_view path,
                                      const VersionBytes& version) {
  QEL_ASSIGN_OR_RETURN(const auto master, NewMaster(seed, version));
  return master.DeriveFromPath(path);
}

Result<ExtendedKey> DeserializeExtendedKey(std::string_view text) {
  auto bytes = base58::Decode(text);
  // Clears the decoded bytes on every return path. It is declared after `bytes` and therefore
  // destroyed before it, while the vector it refers to still exists.
  struct wipe {
    std::vector<std::uint8_t>& b;
    ~wipe() {
      if (!b.empty()) explicit_bzero(b.data(), b.size());
    }
  } wiper{bytes};
  // Must come first: the reads below use fixed offsets up to byte 81.
  if (bytes.size() != SerializedKeySize) {
    return Error::Newf("key length must be %d bytes but got %d", SerializedKeySize, bytes.size());
  }
  const auto checksum = doubleSHA256(std::span<const std::uint8_t>(bytes.data(), 78));
  if (std::memcmp(checksum.data(), bytes.data() + 78, 4) != 0) {
    return Error::Newf("expected checksum %s but got %s",
                       hex4(std::span<const std::uint8_t>(checksum.data(), 4)),
                       hex4(std::span<const std::uint8_t>(bytes.data() + 78, 4)));
  }
  ExtendedKey key;
  std::memcpy(key.Version.data(), bytes.data(), 4);
  key.Depth = bytes[4];
  std::memcpy(key.ParentFingerprint.data(), bytes.data() + 5, 4);
  key.ChildNumber = (std::uint32_t{bytes[9]} << 24) | (std::uint32_t{bytes[10]} << 16) |
                    (std::uint32_t{bytes[11]} << 8) | std::uint32_t{bytes[12]};
  std::memcpy(key.ChainCode.data(), bytes.data() + 13, 32);
  // The version alone decides how the last 33 bytes are read. A private key under an unknown
  // version begins with 0 at offset 45 and fails as a public key, since compressed keys begin with
  // 2 or 3.
  if (isPrivateVersion(key.Version)) {
    if (bytes[45] != 0) {
      return Error::Newf("expected 0 padding for private key but got %d", int{bytes[45]});
    }
    // Refuses zero and values not below the group order, so PublicKey can later compute from this
    // key without failing.
    if (secp256k1_ec_seckey_verify(context(), bytes.data() + 46) != 1) return invalidPrivateKey();
    std::array<std::uint8_t, 32> secret{};
    std::memcpy(secret.data(), bytes.data() + 46, 32);
    key.privateKey_ = secret;
    explicit_bzero(secret.data(), secret.size());
    return key;
  }
  secp256k1_pubkey pub;
  // Checks that the bytes are a point on the curve. A 33-byte input is accepted in compressed form
  // alone, so the bytes can be kept as read.
  if (secp256k1_ec_pubkey_parse(context(), &pub, bytes.data() + 45, 33) != 1) {
    return invalidPublicKey();
  }
  std::array<std::uint8_t, 33> compressed{};
  std::memcpy(compressed.data(), bytes.data() + 45, 33);
  key.publicKey_ = compressed;
  return key;
}

}  // namespace cmd::qelwallet::libqelwallet::bip32
