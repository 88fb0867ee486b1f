#pragma once

// What the commands that need the index of UTXOs by address answer when
// the node runs without it.

namespace app::rpc::rpchandlers {

inline constexpr const char* kUTXOIndexUnavailable =
    "Method unavailable when veltad is run without --utxoindex";

}  // namespace app::rpc::rpchandlers
