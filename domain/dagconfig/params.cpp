/*
 * Builds the parameters of the four networks once, on first use, and hands out references to that
 * single set. Each network starts from the shared defaults, overrides what differs and takes its
 * genesis block from genesis.cpp. A registry of Net values, guarded by a mutex, refuses a second
 * network with the same value. The accessors and Register all go through allNetworks(), so the
 * four are built and registered before either gives a result.
 */
#include "domain/dagconfig/params.h"

#include <mutex>
#include <unordered_set>

#include "domain/dagconfig/deployment.h"
#include "domain/dagconfig/genesis.h"
#include "util/network/network.h"

namespace domain::dagconfig {

namespace {

using namespace std::chrono_literals;
using consensus::model::externalapi::DomainBlock;

constexpr KType defaultGHOSTDAGK = 18;
constexpr KType defaultMaxBlockParents = 10;
constexpr std::uint64_t defaultMergeSetSizeLimit = 180;
constexpr std::uint64_t defaultMaxBlockMass = 500000;
constexpr std::uint64_t defaultMassPerTxByte = 1;
constexpr std::uint64_t defaultMassPerScriptPubKeyByte = 10;
constexpr std::uint64_t defaultMassPerSigOp = 1000;
constexpr std::uint64_t defaultMaxCoinbasePayloadLength = 204;
constexpr std::uint8_t defaultCoinbasePayloadScriptPublicKeyMaxLength = 150;
// Finality and pruning depths are derived from this and the next constant, so changing either one
// moves both depths.
constexpr std::chrono::nanoseconds defaultTargetTimePerBlock = 1s;
constexpr std::chrono::nanoseconds defaultFinalityDuration = 24h;
constexpr std::int64_t defaultTimestampDeviationTolerance = 132;
constexpr std::int64_t defaultDifficultyAdjustmentWindowSize = 2641;
constexpr std::uint64_t defaultSubsidyGenesisReward = 100000000;
constexpr std::uint64_t defaultPreDeflationaryPhaseBaseSubsidy = 1500000000;
constexpr std::uint64_t defaultDeflationaryPhaseBaseSubsidy = 1400000000;
constexpr std::uint64_t defaultDeflationaryPhaseDaaScore = 15519600;
constexpr std::uint64_t defaultPruningProofM = 1000;
constexpr std::uint64_t defaultMergeDepth = 3600;

// The set of Net values registered so far.
struct registry {
  std::mutex mu;  // guards nets
  std::unordered_set<app::appmessage::OlvexoxaNet> nets;
};

// A local static is created on the first call, so the registry is ready even if that call comes
// while other globals are still being initialized.
registry& registeredNets() {
  static registry r;
  return r;
}

// Compares Net alone: two networks that share a name or a port but differ in Net are both
// accepted.
util::errors::Result<void> registerNet(const Params& params) {
  auto& r = registeredNets();
  std::lock_guard<std::mutex> lock(r.mu);
  // The insert does the test and the addition in one step under the lock, so two threads cannot
  // both register the same value. A refused value leaves the set as it was.
  if (!r.nets.insert(params.Net).second) return ErrDuplicateNet;
  return util::errors::Ok();
}

// For the built-in networks, where a duplicate is a programming mistake that no caller could
// handle.
void mustRegister(const Params& params) {
  auto result = registerNet(params);
  if (!result) util::errors::Fatal("failed to register network: " + result.error().Message());
}

// The values every network shares.
Params withDefaults() {
  Params p;
  p.K = defaultGHOSTDAGK;
  p.BlockCoinbaseMaturity = 100;
  p.SubsidyGenesisReward = defaultSubsidyGenesisReward;
  p.PreDeflationaryPhaseBaseSubsidy = defaultPreDeflationaryPhaseBaseSubsidy;
  p.DeflationaryPhaseBaseSubsidy = defaultDeflationaryPhaseBaseSubsidy;
  p.TargetTimePerBlock = defaultTargetTimePerBlock;
  p.FinalityDuration = defaultFinalityDuration;
  p.TimestampDeviationTolerance = defaultTimestampDeviationTolerance;
  p.DifficultyAdjustmentWindowSize = defaultDifficultyAdjustmentWindowSize;
  p.RelayNonStdTxs = false;
  p.AcceptUnroutable = false;
  p.EnableNonNativeSubnetworks = false;
  p.DisableDifficultyAdjustment = false;
  p.SkipProofOfWork = false;
  p.MaxCoinbasePayloadLength = defaultMaxCoinbasePayloadLength;
  p.MaxBlockMass = defaultMaxBlockMass;
  p.MaxBlockParents = defaultMaxBlockParents;
  p.MassPerTxByte = defaultMassPerTxByte;
  p.MassPerScriptPubKeyByte = defaultMassPerScriptPubKeyByte;
  p.MassPerSigOp = defaultMassPerSigOp;
  p.MergeSetSizeLimit = defaultMergeSetSizeLimit;
  p.CoinbasePayloadScriptPublicKeyMaxLength = defaultCoinbasePayloadScriptPublicKeyMaxLength;
  p.PruningProofM = defaultPruningProofM;
  p.DeflationaryPhaseDaaScore = defaultDeflationaryPhaseDaaScore;
  p.DisallowDirectBlocksOnTopOfGenesis = false;
  p.MaxBlockLevel = 250;
  p.MergeDepth = defaultMergeDepth;
  return p;
}

// The array size is a template parameter so that lists of different lengths, four names and one,
// share this function.
template <size_t N>
std::vector<std::string> seeds(const std::array<std::string_view, N>& names) {
  return {names.begin(), names.end()};
}

struct networks {
  Params mainnet;
  Params testnet;
  Params simnet;
  Params devnet;
};

networks buildNetworks() {
  const Genesis mainGenesis = MainnetGenesis();
  const Genesis devGenesis = DevnetGenesis();
  const Genesis simGenesis = SimnetGenesis();
  const Genesis testGenesis = TestnetGenesis();

  // 2^255 - 1 on every network.
  const util::bigint::BigInt bigOne(1);
  // Subtracting one from 2^255 sets the lower 255 bits and leaves the top bit of a 256-bit number
  // clear.
  const util::bigint::BigInt mainPowMax = (bigOne << 255) - bigOne;
  const util::bigint::BigInt testnetPowMax = (bigOne << 255) - bigOne;
  const util::bigint::BigInt simnetPowMax = (bigOne << 255) - bigOne;
  const util::bigint::BigInt devnetPowMax = (bigOne << 255) - bigOne;

  networks n;

  n.mainnet = withDefaults();
  n.mainnet.Name = "qel-mainnet";
  n.mainnet.Net = app::appmessage::Mainnet;
  n.mainnet.RPCPort = "17110";
  n.mainnet.DefaultPort = "17111";
  n.mainnet.DNSSeeds = seeds(deployment::kMainnetDNSSeeds);
  // One immutable block on the heap, which copies of the parameters share by pointer instead of
  // duplicating.
  n.mainnet.GenesisBlock = std::make_shared<const DomainBlock>(mainGenesis.Block);
  n.mainnet.GenesisHash = mainGenesis.Hash;
  n.mainnet.PowMax = mainPowMax;
  // 1916 of 2016 is about 95 percent; testnet and devnet ask for 1512 of 2016, and simnet for 75
  // of 100, both 75 percent.
  n.mainnet.RuleChangeActivationThreshold = 1916;
  n.mainnet.MinerConfirmationWindow = 2016;
  n.mainnet.Prefix = util::Bech32PrefixOlvex;
  n.mainnet.PrivateKeyID = 128;
  n.mainnet.DisallowDirectBlocksOnTopOfGenesis = true;
  // Replaces the default of 250 set by withDefaults().
  n.mainnet.MaxBlockLevel = 225;

  n.testnet = withDefaults();
  n.testnet.Name = "velta-testnet-10";
  n.testnet.Net = app::appmessage::Testnet;
  n.testnet.RPCPort = "16210";
  n.testnet.DefaultPort = "16211";
  n.testnet.DNSSeeds = seeds(deployment::kTestnetDNSSeeds);
  n.testnet.GenesisBlock = std::make_shared<const DomainBlock>(testGenesis.Block);
  n.testnet.GenesisHash = testGenesis.Hash;
  n.testnet.PowMax = testnetPowMax;
  n.testnet.RuleChangeActivationThreshold = 1512;
  n.testnet.MinerConfirmationWindow = 2016;
  n.testnet.Prefix = util::Bech32PrefixOlvexTest;
  n.testnet.PrivateKeyID = 239;

  // Neither simnet nor devnet sets DNSSeeds, so both keep an empty list.
  n.simnet = withDefaults();
  n.simnet.Name = "velta-simnet";
  n.simnet.Net = app::appmessage::Simnet;
  n.simnet.RPCPort = "16510";
  n.simnet.DefaultPort = "16511";
  n.simnet.GenesisBlock = std::make_shared<const DomainBlock>(simGenesis.Block);
  n.simnet.GenesisHash = simGenesis.Hash;
  n.simnet.PowMax = simnetPowMax;
  // With one minute of finality at 1 ms per block, FinalityDepth() gives 60000 blocks here,
  // against 86400 on mainnet.
  n.simnet.TargetTimePerBlock = 1ms;
  n.simnet.FinalityDuration = 1min;
  n.simnet.RuleChangeActivationThreshold = 75;
  n.simnet.MinerConfirmationWindow = 100;
  n.simnet.Prefix = util::Bech32PrefixOlvexSim;
  n.simnet.PrivateKeyID = 100;
  n.simnet.DisableDifficultyAdjustment = true;

  n.devnet = withDefaults();
  n.devnet.Name = "velta-devnet";
  n.devnet.Net = app::appmessage::Devnet;
  n.devnet.RPCPort = "16610";
  n.devnet.DefaultPort = "16611";
  n.devnet.GenesisBlock = std::make_shared<const DomainBlock>(devGenesis.Block);
  n.devnet.GenesisHash = devGenesis.Hash;
  n.devnet.PowMax = devnetPowMax;
  n.devnet.RuleChangeActivationThreshold = 1512;
  n.devnet.MinerConfirmationWindow = 2016;
  n.devnet.AcceptUnroutable = true;
  n.devnet.Prefix = util::Bech32Prefixveltadev;
  n.devnet.PrivateKeyID = 239;

  // Calls the internal helper and not Register, which would enter allNetworks() again while its
  // static is still being built.
  mustRegister(n.mainnet);
  mustRegister(n.testnet);
  mustRegister(n.simnet);
  mustRegister(n.devnet);
  return n;
}

// Built once even if several threads arrive together, since the language makes the others wait.
// What it returns is writable, but that access has no lock.
networks& allNetworks() {
  static networks n = buildNetworks();
  return n;
}

}  // namespace

const util::errors::Error ErrDuplicateNet = util::errors::Error::New("duplicate Olvex network");

// Finality expressed in blocks. It is worked out on each call, so it follows later changes to
// either duration.
std::uint64_t Params::FinalityDepth() const {
  // Rules out division by zero, and a negative result that would turn into a huge unsigned number.
  QEL_CHECK(TargetTimePerBlock.count() > 0 && FinalityDuration.count() > 0,
            "network %s has a non-positive block time or finality duration", Name);
  // Whole-number division, rounding down: 24 hours at 1 second gives 86400.
  return static_cast<std::uint64_t>(FinalityDuration / TargetTimePerBlock);
}

// Mainnet: 2 * 86400 + 4 * 180 * 18 + 2 * 18 + 2 = 172800 + 12960 + 36 + 2 = 185798. K is widened
// first so that the products are computed in 64 bits.
std::uint64_t Params::PruningDepth() const {
  return 2 * FinalityDepth() + 4 * MergeSetSizeLimit * std::uint64_t{K} + 2 * std::uint64_t{K} + 2;
}

// Uses RPCPort and not DefaultPort, so it does not suit the addresses of peers.
util::errors::Result<std::string> Params::NormalizeRPCServerAddress(std::string_view addr) const {
  return util::network::NormalizeAddress(addr, RPCPort);
}

// These return the shared object itself, so a change through the reference is seen by everyone who
// reads it. Take a copy to vary parameters locally.
Params& MainnetParams() { return allNetworks().mainnet; }
Params& TestnetParams() { return allNetworks().testnet; }
Params& SimnetParams() { return allNetworks().simnet; }
Params& DevnetParams() { return allNetworks().devnet; }

// Records the Net value only; the parameters are not kept and no accessor will return them.
util::errors::Result<void> Register(const Params& params) {
  // The four networks are always registered before anyone else.
  allNetworks();
  // Reusing a built-in Net value therefore gives ErrDuplicateNet, even when this is the first call
  // in the process.
  return registerNet(params);
}

}  // namespace domain::dagconfig
