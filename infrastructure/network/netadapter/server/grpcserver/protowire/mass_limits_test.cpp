// The receive checks that refuse transactions and blocks no valid message
// can hold, at their limits: the largest shape passes, one more input,
// output, script byte or transaction fails, before anything is built.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "infrastructure/network/netadapter/server/grpcserver/protowire/mass_shapes_test_util.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "messages.pb.h"
#include "util/testutil/result_matchers.h"

namespace infrastructure::network::netadapter::server::grpcserver::protowire {
namespace {

namespace appmessage = app::appmessage;
namespace fx = testfixture;
using util::testutil::ErrorText;
using util::testutil::IsOk;

// One message shape and the answer that both receive checks must give. `make` is a function so
// that a large message is built only when its case runs. The limit itself is allowed: one input
// with a script of 499854 bytes weighs 94 + 52 + 499854 = 500000 and passes, and one more byte
// gives the 500001 of the error text.
struct massCase {
  std::string name;
  std::function<appmessage::MessagePtr()> make;
  std::string error;  // empty: converts
};

// With the defaults of every network: block mass 500,000, 1 per byte, 10
// per script public key byte. A transaction's fixed fields weigh 94, an
// input 52 and its script bytes, an output 38 and 11 per script byte (the
// coinbase's outputs 18 and 1 per byte).
const massCase kMassCases[] = {
    {"9613 inputs", [] { return std::make_shared<appmessage::MsgTx>(fx::shapedTx(9613, 0, 0, 0)); },
     ""},
    {"9614 inputs", [] { return std::make_shared<appmessage::MsgTx>(fx::shapedTx(9614, 0, 0, 0)); },
     "transaction mass of at least 500022 is past the block mass limit 500000"},
    {"13155 outputs",
     [] { return std::make_shared<appmessage::MsgTx>(fx::shapedTx(0, 0, 13155, 0)); }, ""},
    {"13156 outputs",
     [] { return std::make_shared<appmessage::MsgTx>(fx::shapedTx(0, 0, 13156, 0)); },
     "transaction mass of at least 500022 is past the block mass limit 500000"},
    {"a signature script of 499854 bytes",
     [] { return std::make_shared<appmessage::MsgTx>(fx::shapedTx(1, 499854, 0, 0)); }, ""},
    {"a signature script of 499855 bytes",
     [] { return std::make_shared<appmessage::MsgTx>(fx::shapedTx(1, 499855, 0, 0)); },
     "transaction mass of at least 500001 is past the block mass limit 500000"},
    {"an output script of 45442 bytes",
     [] { return std::make_shared<appmessage::MsgTx>(fx::shapedTx(0, 0, 1, 45442)); }, ""},
    {"an output script of 45443 bytes",
     [] { return std::make_shared<appmessage::MsgTx>(fx::shapedTx(0, 0, 1, 45443)); },
     "transaction mass of at least 500005 is past the block mass limit 500000"},
    {"a block of a coinbase and 3424 transactions",
     [] {
       // Each one-input transaction weighs 94 + 52 = 146, so 3424 of them make 499904. The
       // coinbase is checked alone and adds nothing to this sum.
       return std::make_shared<appmessage::MsgBlock>(
           fx::shapedBlock(fx::shapedTx(0, 0, 1, 0), 3424));
     },
     ""},
    {"a block of a coinbase and 3425 transactions",
     [] {
       // 3425 * 146 = 500050. No single transaction is too heavy here, so the error must come from
       // the block's total.
       return std::make_shared<appmessage::MsgBlock>(
           fx::shapedBlock(fx::shapedTx(0, 0, 1, 0), 3425));
     },
     "block transaction mass of at least 500050 is past the block mass limit 500000"},
    {"a coinbase of 27772 outputs, counted by size",
     [] {
       // By size alone an output costs 18, so 94 + 27772 * 18 = 499990 fits. At the 38 of an
       // ordinary output the same transaction would be far past the limit.
       return std::make_shared<appmessage::MsgBlock>(
           fx::shapedBlock(fx::shapedTx(0, 0, 27772, 0), 0));
     },
     ""},
    {"a coinbase of 27773 outputs",
     [] {
       // 94 + 27773 * 18 = 500008, so the coinbase fails as a transaction, before the block's
       // total is looked at.
       return std::make_shared<appmessage::MsgBlock>(
           fx::shapedBlock(fx::shapedTx(0, 0, 27773, 0), 0));
     },
     "transaction mass of at least 500008 is past the block mass limit 500000"},
    {"an IBD block of a coinbase and 3425 transactions",
     [] { return appmessage::NewMsgIBDBlock(fx::shapedBlock(fx::shapedTx(0, 0, 1, 0), 3425)); },
     "block transaction mass of at least 500050 is past the block mass limit 500000"},
    {"a block with trusted data of a coinbase and 3425 transactions",
     [] {
       auto m = std::make_shared<appmessage::MsgBlockWithTrustedDataV4>();
       // The block sits one level deeper here, inside a message of its own, and must still reach
       // the same block check.
       m->Block = fx::shapedBlock(fx::shapedTx(0, 0, 1, 0), 3425);
       return m;
     },
     "block transaction mass of at least 500050 is past the block mass limit 500000"},
    {"an RPC transaction of 9613 inputs",
     [] { return appmessage::NewSubmitTransactionRequestMessage(fx::shapedRPCTx(9613, 0), false); },
     ""},
    {"an RPC transaction of 9614 inputs",
     [] { return appmessage::NewSubmitTransactionRequestMessage(fx::shapedRPCTx(9614, 0), false); },
     "transaction mass of at least 500022 is past the block mass limit 500000"},
    {"an RPC block of a coinbase and 3424 transactions",
     [] { return appmessage::NewSubmitBlockRequestMessage(fx::shapedRPCBlock(3424), false); }, ""},
    {"an RPC block of a coinbase and 3425 transactions",
     [] { return appmessage::NewSubmitBlockRequestMessage(fx::shapedRPCBlock(3425), false); },
     "block transaction mass of at least 500050 is past the block mass limit 500000"},
};

// Runs every shape through both checks and expects the same outcome, down to the error text, so
// the byte scan and the converter cannot drift apart in how they weigh a message.
TEST(MassLimits, RefuseWhatNoValidMessageCanHold) {
  for (const auto& c : kMassCases) {
    // Sending checks nothing: the node's own messages are valid.
    auto envelope = FromAppMessage(*c.make());
    ASSERT_THAT(envelope, IsOk()) << c.name;
    // On the bytes before they are parsed, and on the parsed envelope.
    auto scanned = CheckEnvelopeBytes((*envelope)->SerializeAsString());
    // Comes after the serialization above because the conversion takes the envelope writable and
    // may consume its payload.
    auto back = ToAppMessage(envelope->get());
    if (c.error.empty()) {
      EXPECT_THAT(scanned, IsOk()) << c.name;
      EXPECT_THAT(back, IsOk()) << c.name;
    } else {
      EXPECT_THAT(scanned, ErrorText(c.error)) << c.name;
      EXPECT_THAT(back, ErrorText(c.error)) << c.name;
    }
  }
}

// The limits are shared state that the checks read when they run, so a change applies to the next
// conversion. The earlier values are put back at the end for the other tests in the process.
TEST(MassLimits, FollowTheNetworkSet) {
  // A development network may weigh bytes differently.
  const MassLimits before = CurrentMassLimits();
  // The values are the block mass, the mass per byte and the mass per script public key byte. The
  // 500022 that the defaults refuse now fits under 1000000.
  SetMassLimits({1000000, 1, 10});
  auto envelope = FromAppMessage(appmessage::MsgTx(fx::shapedTx(9614, 0, 0, 0)));
  ASSERT_THAT(envelope, IsOk());
  EXPECT_THAT(ToAppMessage(envelope->get()), IsOk());
  // Tripling only the mass per byte triples this transaction, which has no outputs: 3 * 500022 =
  // 1500066.
  SetMassLimits({1000000, 3, 10});
  // A new envelope is needed, since the conversion above may have consumed the first one.
  envelope = FromAppMessage(appmessage::MsgTx(fx::shapedTx(9614, 0, 0, 0)));
  ASSERT_THAT(envelope, IsOk());
  EXPECT_THAT(
      ToAppMessage(envelope->get()),
      ErrorText("transaction mass of at least 1500066 is past the block mass limit 1000000"));
  SetMassLimits(before);
}

}  // namespace
}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire
