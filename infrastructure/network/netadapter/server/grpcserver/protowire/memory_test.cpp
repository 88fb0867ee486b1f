// What receiving a transaction or a block costs in memory: the bytes the
// heap holds at the peak of checking, parsing and converting an envelope,
// beyond the message's own bytes. Every allocation of this executable is
// counted, so it holds only these tests.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "infrastructure/network/netadapter/server/grpcserver/protowire/mass_shapes_test_util.h"
#include "infrastructure/network/netadapter/server/grpcserver/protowire/protowire.h"
#include "messages.pb.h"
#include "util/testutil/result_matchers.h"

namespace {

std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

void* counted(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const long long now = liveBytes.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                        static_cast<long long>(malloc_usable_size(p));
  long long peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace infrastructure::network::netadapter::server::grpcserver::protowire {
namespace {

namespace appmessage = app::appmessage;
namespace fx = testfixture;

struct memoryCase {
  std::string name;
  std::function<appmessage::MessagePtr()> make;
};

// The heap the receive of `bytes` takes beyond the bytes themselves, at its
// peak: the check, and when it passes the parse and the conversion.
long long receiveCost(const std::string& bytes, bool* refused) {
  const long long before = liveBytes.load();
  peakBytes.store(before);
  {
    auto checked = CheckEnvelopeBytes(bytes);
    *refused = !checked.has_value();
    if (checked) {
      ::protowire::OxapadMessage envelope;
      EXPECT_TRUE(envelope.ParseFromString(bytes));
      auto message = ToAppMessage(&envelope);
      EXPECT_TRUE(message.has_value()) << message.error().Message();
    }
  }
  return peakBytes.load() - before;
}

void appendVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void appendField(std::string& out, std::uint32_t number, const std::string& bytes) {
  appendVarint(out, (number << 3) | 2);
  appendVarint(out, bytes.size());
  out += bytes;
}

// The wire form of a transaction of `inputs` minimal inputs, made without
// building them: one serialized input repeated.
std::string manyInputs(size_t inputs) {
  auto one = FromAppMessage(appmessage::MsgTx(fx::shapedTx(1, 0, 0, 0)));
  const auto& input = (*one)->transaction().inputs(0).SerializeAsString();
  std::string tx;
  tx.reserve(inputs * (input.size() + 2));
  for (size_t i = 0; i < inputs; i++) appendField(tx, 2, input);
  std::string envelope;
  appendField(envelope, 3, tx);  // the transaction member
  return envelope;
}

TEST(ReceiveMemory, MessagesAtTheMassLimitCostAFewMegabytes) {
  // The largest shapes that pass. Small inputs and outputs cost protobuf's
  // objects and the message's several times their few wire bytes, but the
  // mass limit bounds how many there can be.
  const memoryCase cases[] = {
      {"9613 inputs",
       [] { return std::make_shared<appmessage::MsgTx>(fx::shapedTx(9613, 0, 0, 0)); }},
      {"13155 outputs",
       [] { return std::make_shared<appmessage::MsgTx>(fx::shapedTx(0, 0, 13155, 0)); }},
      {"one signature script of 499854 bytes",
       [] { return std::make_shared<appmessage::MsgTx>(fx::shapedTx(1, 499854, 0, 0)); }},
      {"a block of a coinbase and 3424 transactions",
       [] {
         return std::make_shared<appmessage::MsgBlock>(
             fx::shapedBlock(fx::shapedTx(0, 0, 1, 0), 3424));
       }},
      {"an RPC transaction of 9613 inputs",
       [] {
         return appmessage::NewSubmitTransactionRequestMessage(fx::shapedRPCTx(9613, 0), false);
       }},
      {"an RPC block of a coinbase and 3424 transactions",
       [] { return appmessage::NewSubmitBlockRequestMessage(fx::shapedRPCBlock(3424), false); }},
  };
  for (const auto& c : cases) {
    std::string bytes;
    {
      auto envelope = FromAppMessage(*c.make());
      ASSERT_TRUE(envelope.has_value()) << c.name;
      bytes = (*envelope)->SerializeAsString();
    }
    bool refused = true;
    const long long cost = receiveCost(bytes, &refused);
    EXPECT_FALSE(refused) << c.name;
    std::printf("%s: %zu bytes, %lld more at the peak\n", c.name.c_str(), bytes.size(), cost);
    EXPECT_LE(cost, 8 << 20) << c.name << ": " << bytes.size() << " bytes";
  }
}

TEST(ReceiveMemory, AMessagePastTheLimitCostsNoMoreThanItsOwnSize) {
  // A million inputs, 45 MB: refused from its bytes, before the parse would
  // build some seven times that.
  const std::string bytes = manyInputs(1000000);
  bool refused = false;
  const long long cost = receiveCost(bytes, &refused);
  EXPECT_TRUE(refused);
  std::printf("%zu bytes, %lld more at the peak\n", bytes.size(), cost);
  // The receive holds the message and at most one copy of it.
  EXPECT_LE(cost, static_cast<long long>(bytes.size()));
}

}  // namespace
}  // namespace infrastructure::network::netadapter::server::grpcserver::protowire
