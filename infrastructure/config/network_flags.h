#pragma once

// The options that choose the network: shared by the node, the wallet and
// the control client, each of which embeds them in its own option table.

#include <string>

#include "domain/dagconfig/params.h"
#include "util/errors/errors.h"

namespace CLI {
class App;
}  // namespace CLI

namespace infrastructure::config {

struct NetworkFlags {
  bool Testnet = false;
  bool Simnet = false;
  bool Devnet = false;
  std::string OverrideDAGParamsFile;
  // Set by ResolveNetwork: one of the four networks' parameters.
  domain::dagconfig::Params* ActiveNetParams = nullptr;

  // Adds --testnet, --simnet, --devnet and --override-dag-params-file to
  // `parser`, bound to these fields: this record must outlive the parser and
  // stay where it is.
  void AddOptions(CLI::App& parser);

  // Chooses the network (mainnet when no switch is set) and applies the
  // override file. More than one switch writes "Multiple networks parameters
  // ..." and the parser's help text to standard error and fails with that
  // text; otherwise the errors are those of overrideDAGParams.
  util::errors::Result<void> ResolveNetwork(const CLI::App& parser);

  // The active parameters. Only after a successful ResolveNetwork.
  domain::dagconfig::Params& NetParams() const;

  // Applies the JSON file named by OverrideDAGParamsFile to the active
  // parameters, in place; nothing when no file is named. Only on devnet
  // ("override-dag-params-file is allowed only when using devnet"). The
  // file is read as readRegularFile reads it; a file that cannot be read or
  // decoded applies nothing.
  util::errors::Result<void> overrideDAGParams();
};

}  // namespace infrastructure::config
