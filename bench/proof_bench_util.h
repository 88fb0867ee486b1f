#pragma once

// What the pruning point proof benchmarks share: fresh copies of a proof's
// headers (a header caches its level, so a measurement must not reuse one
// another measurement already leveled) and the headers-per-second counter.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "domain/consensus/model/externalapi/pruning.h"
#include "domain/consensus/utils/blockheader/blockheader.h"

namespace benchutil {

namespace ext = domain::consensus::model::externalapi;

inline ext::BlockHeaderPtr CopyOfHeader(const ext::BlockHeader& h) {
  return domain::consensus::utils::blockheader::NewImmutableBlockHeader(
      h.Version(), h.Parents(), h.HashMerkleRoot(), h.AcceptedIDMerkleRoot(), h.UTXOCommitment(),
      h.TimeInMilliseconds(), h.Bits(), h.Nonce(), h.DAAScore(), h.BlueScore(), h.BlueWork(),
      h.PruningPoint());
}

inline ext::PruningPointProof FreshProof(const ext::PruningPointProof& proof) {
  ext::PruningPointProof copy;
  for (const auto& level : proof.Headers) {
    auto& out = copy.Headers.emplace_back();
    for (const auto& header : level) out.push_back(CopyOfHeader(*header));
  }
  return copy;
}

// Reports `headers` per iteration as "headers/s".
inline void SetHeaderRate(benchmark::State& state, std::size_t headers) {
  state.counters["headers/s"] = benchmark::Counter(static_cast<double>(headers),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace benchutil
