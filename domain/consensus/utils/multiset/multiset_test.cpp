/*
 * Tests the MuHash multiset through its public interface. Fixed digests pin the output for an
 * empty set, one added element and one removed element; later tests compare multisets with each
 * other, relying on equal fractions hashing alike however they were built. Copies, the byte form,
 * concurrent reads and rejected input are covered too.
 */
#include "domain/consensus/utils/multiset/multiset.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "domain/consensus/utils/utxo/utxo.h"

namespace domain::consensus::utils::multiset {
namespace {

using model::externalapi::DomainOutpoint;

constexpr const char* kEmptyHash =
    "544eb3142c000f0ad2c76ac41f4222abbababed830eeafee4b6dc56b52d5cac0";

// The element of outpoint (zero ID, 0) with DAA score 0, amount 1, no
// coinbase flag and an empty version-0 script.
std::vector<std::uint8_t> minimalElement() {
  auto entry = utxo::NewUTXOEntry(1, {}, false, 0);
  return utxo::SerializeUTXO(*entry, DomainOutpoint{}).value();
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(MultisetTest, PublishedVectors) {
  auto empty = New();
  EXPECT_EQ(empty->Hash().String(), kEmptyHash);
  // An empty set is the fraction 1 / 1, so its bytes are the little-endian number 1: a first byte
  // of 1, then zeros.
  std::vector<std::uint8_t> serializedEmpty(SerializedMultisetSize, 0);
  serializedEmpty[0] = 1;
  EXPECT_EQ(empty->Serialize(), serializedEmpty);

  auto element = minimalElement();
  auto added = New();
  added->Add(element);
  EXPECT_EQ(added->Hash().String(),
            "42f134388b9db6b69a42a44c236b47520e560c40af30ae18d541255799ed3306");

  // Removing from an empty set is allowed and leaves the fraction 1 / e, so this digest depends on
  // the modular inverse, which an add-only state skips because its denominator is still 1.
  auto removed = New();
  removed->Remove(element);
  EXPECT_EQ(removed->Hash().String(),
            "331fac67710305b814b34563722ad1ce6bfc759f7d4f25519973d392bfadef37");
}

TEST(MultisetTest, OrderAndCancellation) {
  auto a = bytes("first element");
  auto b = bytes("second element");
  auto c = bytes("third element");

  auto abc = New();
  abc->Add(a);
  abc->Add(b);
  abc->Add(c);
  auto cba = New();
  cba->Add(c);
  cba->Add(b);
  cba->Add(a);
  EXPECT_EQ(abc->Hash(), cba->Hash());

  // Removing before adding cancels as well: the two commute.
  auto cancelled = New();
  cancelled->Remove(b);
  cancelled->Add(a);
  cancelled->Add(b);
  cancelled->Remove(a);
  EXPECT_EQ(cancelled->Hash().String(), kEmptyHash);

  auto ab = New();
  ab->Add(a);
  ab->Add(b);
  // The fraction is now abc / c, which normalises to the same number as ab although the stored
  // numerators and denominators differ.
  abc->Remove(c);
  EXPECT_EQ(abc->Hash(), ab->Hash());
  EXPECT_NE(ab->Hash(), cba->Hash());
}

TEST(MultisetTest, CloneIsIndependent) {
  auto original = New();
  original->Add(bytes("x"));
  original->Remove(bytes("y"));  // a pending denominator is copied too
  auto copy = original->Clone();
  EXPECT_EQ(copy->Hash(), original->Hash());
  copy->Add(bytes("z"));
  EXPECT_NE(copy->Hash(), original->Hash());
  original->Add(bytes("z"));
  EXPECT_EQ(copy->Hash(), original->Hash());
}

TEST(MultisetTest, SerializeRoundTrips) {
  auto ms = New();
  for (int i = 0; i < 20; ++i) ms->Add(bytes("added " + std::to_string(i)));
  // These elements were never added, so nothing in the numerator is there to cancel them and
  // Serialize has to divide.
  for (int i = 0; i < 7; ++i) ms->Remove(bytes("removed " + std::to_string(i)));
  auto hash = ms->Hash();
  auto serialized = ms->Serialize();
  ASSERT_EQ(serialized.size(), SerializedMultisetSize);
  auto parsed = FromBytes(serialized);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ((*parsed)->Hash(), hash);
  EXPECT_EQ((*parsed)->Serialize(), serialized);
  // Reading leaves the value as it was.
  EXPECT_EQ(ms->Hash(), hash);
  EXPECT_EQ(ms->Serialize(), serialized);
  // The parsed set goes on like the original.
  ms->Remove(bytes("added 3"));
  (*parsed)->Remove(bytes("added 3"));
  // ms now carries eight removals in its denominator, while the parsed set carries one over an
  // already divided numerator; both normalise to the same value.
  EXPECT_EQ((*parsed)->Hash(), ms->Hash());
}

// A multiset from a store's cache is hashed by whichever task reads it;
// reads write nothing, so ThreadSanitizer sees no race here. A pending
// removal makes every read take the inverse.
TEST(MultisetTest, SharedMultisetReadFromTwoThreads) {
  auto ms = New();
  for (int i = 0; i < 5; ++i) ms->Add(bytes("added " + std::to_string(i)));
  ms->Remove(bytes("removed"));
  const Multiset& shared = *ms;
  // Taken from clones, so the shared object itself is not hashed or serialised before the threads
  // start.
  const auto expectedHash = shared.Clone()->Hash();
  const auto expectedBytes = shared.Clone()->Serialize();

  constexpr int kRounds = 20;
  std::array<int, 2> matches{};
  std::vector<std::thread> readers;
  for (size_t t = 0; t < matches.size(); ++t) {
    // t is copied because the loop changes it; the rest is captured by reference and outlives the
    // threads, which are joined below. Each thread counts in its own slot.
    readers.emplace_back([&shared, &expectedHash, &expectedBytes, &matches, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (shared.Hash() == expectedHash && shared.Serialize() == expectedBytes) ++matches[t];
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(matches[0], kRounds);
  EXPECT_EQ(matches[1], kRounds);
  EXPECT_EQ(shared.Hash(), expectedHash);
}

TEST(MultisetTest, FromBytesErrors) {
  struct Case {
    std::vector<std::uint8_t> data;
    std::string error;
  };
  // All 0xff bytes make 2^3072 - 1, which is 1103716 above p; replacing the low four bytes takes
  // off exactly that and leaves p itself.
  std::vector<std::uint8_t> prime(SerializedMultisetSize, 0xff);
  // p = 2^3072 - 1103717: lowest limb 0xFFFFFFFFFFEF289B.
  const std::uint8_t low[] = {0x9b, 0x28, 0xef, 0xff};
  std::copy(std::begin(low), std::end(low), prime.begin());
  const Case cases[] = {
      {std::vector<std::uint8_t>(383),
       "mutliset bytes expected to be in length of 384 but got 383"},
      {std::vector<std::uint8_t>(385),
       "mutliset bytes expected to be in length of 384 but got 385"},
      {std::vector<std::uint8_t>(SerializedMultisetSize, 0xff), "Overflow in the MuHash field"},
      {prime, "Overflow in the MuHash field"},
  };
  for (const auto& c : cases) {
    auto parsed = FromBytes(c.data);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error().Message(), c.error);
  }
  // p - 1 is the largest value accepted.
  auto belowPrime = prime;
  belowPrime[0] = 0x9a;
  EXPECT_TRUE(FromBytes(belowPrime));
}

}  // namespace
}  // namespace domain::consensus::utils::multiset
