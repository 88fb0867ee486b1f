/*
 * Registers the network switches on a command-line parser and, once that parser has run, turns
 * them into a pointer to one network's parameters. The order is AddOptions, parsing by the caller,
 * ResolveNetwork, then NetParams. The parameters are reached by reference, not copied, so a devnet
 * override is seen by everything else that reads DevnetParams.
 */
#include "infrastructure/config/network_flags.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <sstream>

#include "infrastructure/config/override_dag_params.h"
#include "infrastructure/config/read_file.h"

namespace infrastructure::config {

void NetworkFlags::AddOptions(CLI::App& parser) {
  parser.add_flag("--testnet", Testnet, "Use the test network");
  parser.add_flag("--simnet", Simnet, "Use the simulation test network");
  parser.add_flag("--devnet", Devnet, "Use the development test network");
  parser.add_option("--override-dag-params-file", OverrideDAGParamsFile,
                    "Overrides DAG params (allowed only on devnet)");
}

util::errors::Result<void> NetworkFlags::ResolveNetwork(const CLI::App& parser) {
  ActiveNetParams = &domain::dagconfig::MainnetParams();
  int numNets = 0;
  if (Testnet) {
    ++numNets;
    ActiveNetParams = &domain::dagconfig::TestnetParams();
  }
  if (Simnet) {
    ++numNets;
    ActiveNetParams = &domain::dagconfig::SimnetParams();
  }
  if (Devnet) {
    ++numNets;
    ActiveNetParams = &domain::dagconfig::DevnetParams();
  }
  // On this failure ActiveNetParams already points at the last switch tested, so a non-null
  // pointer does not prove success; callers have to look at the result.
  if (numNets > 1) {
    const std::string message =
        "Multiple networks parameters (testnet, simnet, devnet, etc.) cannot be usedtogether. "
        "Please choose only one network";
    std::cerr << message << "\n" << parser.help();
    return util::errors::Error::New(message);
  }
  return overrideDAGParams();
}

domain::dagconfig::Params& NetworkFlags::NetParams() const {
  QEL_CHECK(ActiveNetParams != nullptr, "network parameters read before the network was resolved");
  return *ActiveNetParams;
}

util::errors::Result<void> NetworkFlags::overrideDAGParams() {
  if (OverrideDAGParamsFile.empty()) return util::errors::Ok();
  // Tested before the file is touched, so on another network this error wins even when the file
  // does not exist.
  if (!Devnet) {
    return util::errors::Error::New("override-dag-params-file is allowed only when using devnet");
  }
  QEL_ASSIGN_OR_RETURN(const std::string text, readRegularFile(OverrideDAGParamsFile));
  std::istringstream file(text);
  QEL_ASSIGN_OR_RETURN(auto config, decodeOverrideDAGParams(file));
  return applyOverrideDAGParams(config, NetParams());
}

}  // namespace infrastructure::config
