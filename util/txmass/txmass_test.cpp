/*
 * Checks the mass calculator against sums worked out by hand. One basic transaction is copied and
 * altered, so a case shows what a single change adds to the mass; an empty one and one with many
 * sig-ops are built separately. A table pairs the transactions with their expected mass, and one
 * loop runs them through a shared calculator with weights 1, 10 and 1000.
 */
#include "util/txmass/txmass.h"

#include <gtest/gtest.h>

#include "domain/consensus/utils/subnetworks/subnetworks.h"

namespace util::txmass {
namespace {

using domain::consensus::model::externalapi::DomainTransactionInput;
using domain::consensus::model::externalapi::DomainTransactionOutput;
namespace subnetworks = domain::consensus::utils::subnetworks;

// The values of every network.
const Calculator kCalculator = NewCalculator(1, 10, 1000);

DomainTransactionInput input(size_t scriptSize, std::uint8_t sigOps) {
  DomainTransactionInput in;
  in.SignatureScript.assign(scriptSize, 0xab);
  in.SigOpCount = sigOps;
  return in;
}

DomainTransactionOutput output(size_t scriptSize) {
  DomainTransactionOutput out;
  out.Value = 5;
  out.ScriptPublicKey.Script.assign(scriptSize, 0x51);
  return out;
}

// Three different weights, so that swapped constructor arguments or accessors would show.
TEST(TxMassTest, Accessors) {
  Calculator c = NewCalculator(3, 5, 7);
  EXPECT_EQ(c.MassPerTxByte(), 3u);
  EXPECT_EQ(c.MassPerScriptPubKeyByte(), 5u);
  EXPECT_EQ(c.MassPerSigOp(), 7u);
}

TEST(TxMassTest, Mass) {
  DomainTransaction oneInOneOut;
  oneInOneOut.Inputs.push_back(input(66, 1));
  oneInOneOut.Outputs.push_back(output(34));

  DomainTransaction empty;

  DomainTransaction withPayload = oneInOneOut;
  // The subnetwork ID has a fixed size, so changing it to another non-coinbase one leaves the mass
  // alone; only the payload adds to it.
  withPayload.SubnetworkID = subnetworks::SubnetworkIDRegistry;
  withPayload.Payload.assign(100, 0x01);

  DomainTransaction longerScript = oneInOneOut;
  longerScript.Outputs[0].ScriptPublicKey.Script.push_back(0x00);

  DomainTransaction manySigOps;
  // 255 is the largest count the 8-bit field holds. The two add up to 510, which shows that the
  // sum is kept in a wider type.
  manySigOps.Inputs = {input(0, 255), input(0, 255)};

  // Keeps the input, payload and a large output, so the expected 0 can only come from the
  // subnetwork ID.
  DomainTransaction coinbase = withPayload;
  coinbase.SubnetworkID = subnetworks::SubnetworkIDCoinbase;
  coinbase.Outputs.push_back(output(1000));

  struct Case {
    const char* name;
    // A reference, so the transactions above must outlive the table.
    const DomainTransaction& tx;
    std::uint64_t mass;
  };
  const Case cases[] = {
      // size 10 + 118 + 8 + 52 + 76 = 264; 36 script bytes; one sig-op.
      {"one input, one output", oneInOneOut, 264 + 36 * 10 + 1000},
      {"no inputs or outputs", empty, 94},
      {"payload adds one per byte", withPayload, 1624 + 100},
      {"output script byte adds 11", longerScript, 1624 + 11},
      // The sig-op count itself takes no size: 94 + 2 * 52.
      {"sig-ops", manySigOps, 94 + 2 * 52 + 2 * 255 * 1000},
      {"coinbase", coinbase, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kCalculator.CalculateTransactionMass(c.tx), c.mass);
  }
}

}  // namespace
}  // namespace util::txmass
