#pragma once

// Internal to protowire's .cpp files: small helpers over generated types.

#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "infrastructure/network/netadapter/server/grpcserver/protowire/converters.h"

// The nested message `field` of `x`, or nullptr when it is absent: the
// generated getter of an absent message returns a default instance, which
// must not pass for a received value.
#define QEL_PRESENT(x, field) ((x).has_##field() ? &(x).field() : nullptr)
// The same, writable, for a converter that moves out of what it receives.
#define QEL_PRESENT_MUTABLE(x, field) ((x).has_##field() ? (x).mutable_##field() : nullptr)

namespace infrastructure::network::netadapter::server::grpcserver::protowire {

inline std::span<const std::uint8_t> byteSpan(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::vector<std::uint8_t> byteVector(const std::string& s) {
  const auto b = byteSpan(s);
  return {b.begin(), b.end()};
}

template <typename Bytes>
std::string wireBytes(const Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A repeated Hash field as domain hashes; the first failure ends it.
template <typename Repeated>
Result<std::vector<externalapi::DomainHash>> toDomainHashes(const Repeated& hashes) {
  std::vector<externalapi::DomainHash> out;
  out.reserve(static_cast<size_t>(hashes.size()));
  for (const auto& h : hashes) {
    QEL_ASSIGN_OR_RETURN(auto hash, toDomainHash(&h));
    out.push_back(hash);
  }
  return out;
}

template <typename Repeated>
void fromDomainHashes(const std::vector<externalapi::DomainHash>& hashes, Repeated* out) {
  out->Reserve(static_cast<int>(hashes.size()));
  for (const auto& h : hashes) fromDomainHash(h, out->Add());
}

template <typename Repeated>
Result<std::vector<externalapi::DomainTransactionID>> toDomainTransactionIDs(const Repeated& ids) {
  std::vector<externalapi::DomainTransactionID> out;
  out.reserve(static_cast<size_t>(ids.size()));
  for (const auto& id : ids) {
    QEL_ASSIGN_OR_RETURN(auto txID, toDomainTransactionID(&id));
    out.push_back(txID);
  }
  return out;
}

// A received repeated string field as a list of text. The strings are
// moved, not copied: a received message is consumed by its conversion, and
// lists of hashes or addresses are the bulk of the larger RPC answers. The
// field keeps its length; its strings are moved from and not to be read.
template <typename Repeated>
std::vector<std::string> textList(Repeated* texts) {
  return {std::make_move_iterator(texts->begin()), std::make_move_iterator(texts->end())};
}

// Copies: the application message may go on to other peers.
template <typename Repeated>
void fromTextList(const std::vector<std::string>& texts, Repeated* out) {
  out->Reserve(static_cast<int>(texts.size()));
  for (const auto& t : texts) out->Add(std::string(t));
}

// Each element of a repeated message field, in order, through `convert`
// (which takes a pointer, writable when `xs` is); the first failure is
// returned as it is.
template <typename T, typename Repeated, typename Convert>
Result<std::vector<T>> each(Repeated&& xs, Convert convert) {
  std::vector<T> out;
  out.reserve(static_cast<size_t>(xs.size()));
  for (auto& x : xs) {
    QEL_ASSIGN_OR_RETURN(auto v, convert(&x));
    out.push_back(std::move(v));
  }
  return out;
}

template <typename Repeated>
void fromDomainTransactionIDs(const std::vector<externalapi::DomainTransactionID>& ids,
                              Repeated* out) {
  out->Reserve(static_cast<int>(ids.size()));
  for (const auto& id : ids) fromDomainTransactionID(id, out->Add());
}

}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire
