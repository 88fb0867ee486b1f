// Collections share their maps with clones, snapshots and combined diffs.
// Whatever is shared, each collection must read as if it owned a plain copy:
// random changes to a family of clones are checked against plain maps, and
// the diff algebra over shared collections against the same algebra over
// unshared ones.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "domain/consensus/utils/utxo/utxo_internal.h"

namespace domain::consensus::utils::utxo {
namespace {

using model::externalapi::DomainTransactionID;
using Plain = std::map<DomainOutpoint, std::uint64_t>;  // outpoint -> DAA score

DomainOutpoint outpoint(std::uint32_t n) {
  model::externalapi::HashArray bytes{};
  bytes[0] = static_cast<std::uint8_t>(n);
  bytes[1] = static_cast<std::uint8_t>(n >> 8);
  return {DomainTransactionID(bytes), n % 3};
}

UTXOEntryPtr entry(std::uint64_t daaScore) {
  return NewUTXOEntry(daaScore, {{0x51}, 0}, false, daaScore);
}

Plain byForEach(const utxoCollection& c) {
  Plain out;
  c.forEach([&](const DomainOutpoint& o, const UTXOEntryPtr& e) {
    EXPECT_TRUE(out.emplace(o, e->BlockDAAScore()).second) << "visited twice: " << o.String();
  });
  return out;
}

// Walks from the start (again, for an iterator walked before).
Plain drain(ReadOnlyUTXOSetIterator& it) {
  Plain out;
  for (bool ok = it.First(); ok; ok = it.Next()) {
    auto pair = it.Get();
    EXPECT_TRUE(pair.has_value());
    EXPECT_TRUE(out.emplace(pair->first, pair->second->BlockDAAScore()).second)
        << "visited twice: " << pair->first.String();
  }
  return out;
}

Plain byIterator(const UTXOCollection& c) {
  auto it = c.Iterator();
  Plain out = drain(*it);
  EXPECT_TRUE(it->Close().has_value());
  return out;
}

void expectSame(const utxoCollection& c, const Plain& want, const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_EQ(c.Len(), static_cast<std::int64_t>(want.size()));
  ASSERT_EQ(byForEach(c), want);
  for (std::uint32_t n = 0; n < 64; ++n) {
    const auto o = outpoint(n);
    auto it = want.find(o);
    ASSERT_EQ(c.Contains(o), it != want.end()) << o.String();
    if (it != want.end()) {
      ASSERT_EQ(c.Get(o)->BlockDAAScore(), it->second);
      ASSERT_TRUE(c.containsWithDAAScore(o, it->second));
    }
  }
}

TEST(UTXOCollectionSharingTest, ClonesSnapshotsAndCompactionsReadAsPlainCopies) {
  std::mt19937 rng(20261226);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    UTXOMap start;
    Plain startPlain;
    for (std::uint32_t n = 0; n < 40; ++n) {
      start.emplace(outpoint(n), entry(n));
      startPlain[outpoint(n)] = n;
    }
    std::vector<std::shared_ptr<utxoCollection>> family = {
        std::make_shared<utxoCollection>(std::move(start))};
    std::vector<Plain> plains = {startPlain};
    struct snapshot {
      std::unique_ptr<ReadOnlyUTXOSetIterator> it;
      Plain want;
    };
    std::vector<snapshot> snapshots;

    for (int step = 0; step < 400; ++step) {
      const size_t who = rng() % family.size();
      auto& c = *family[who];
      auto& plain = plains[who];
      const auto o = outpoint(static_cast<std::uint32_t>(rng() % 64));
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2: {
          const std::uint64_t score = 1000 + static_cast<std::uint64_t>(step);
          c.add(o, entry(score));
          plain[o] = score;
          break;
        }
        case 3:
        case 4:
          c.remove(o);
          plain.erase(o);
          break;
        case 5:
          if (family.size() < 6) {
            family.push_back(c.clone());
            plains.push_back(plain);
          }
          break;
        case 6:
          if (snapshots.size() < 4) snapshots.push_back({c.Iterator(), plain});
          break;
        default:
          c.compact();
          break;
      }
      if (rng() % 50 == 0 && family.size() > 1) {
        family.erase(family.begin());
        plains.erase(plains.begin());
      }
      if (rng() % 30 == 0 && !snapshots.empty()) {
        ASSERT_EQ(drain(*snapshots.back().it), snapshots.back().want) << "step " << step;
        snapshots.pop_back();
      }
    }
    for (size_t i = 0; i < family.size(); ++i) {
      expectSame(*family[i], plains[i], "member " + std::to_string(i));
      ASSERT_EQ(byIterator(*family[i]), plains[i]);
    }
    for (auto& snap : snapshots) ASSERT_EQ(drain(*snap.it), snap.want);
  }
}

// A diff as plain maps, for building unshared copies.
struct plainDiff {
  Plain add, remove;
};

plainDiff plainOf(const UTXODiff& d) { return {byIterator(d.ToAdd()), byIterator(d.ToRemove())}; }

std::shared_ptr<const UTXODiff> unshared(const plainDiff& p) {
  UTXOMap add, remove;
  for (const auto& [o, s] : p.add) add.emplace(o, entry(s));
  for (const auto& [o, s] : p.remove) remove.emplace(o, entry(s));
  return NewUTXODiffFromCollections(NewUTXOCollection(std::move(add)),
                                    NewUTXOCollection(std::move(remove)))
      .value();
}

bool samePlain(const plainDiff& a, const plainDiff& b) {
  return a.add == b.add && a.remove == b.remove;
}

// A chain of diffs, each made by WithDiff from the last and then changed in
// place, so that consecutive ones share maps; every step's result and error
// match the algebra over unshared copies of the same arguments.
TEST(UTXODiffSharingTest, TheAlgebraOverSharedMapsMatchesTheAlgebraOverCopies) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE(trial);
    std::shared_ptr<MutableUTXODiff> current = NewMutableUTXODiff();
    for (int step = 0; step < 30; ++step) {
      // A random small change, likely to conflict now and then.
      plainDiff change;
      for (int k = 0; k < 4; ++k) {
        const auto o = outpoint(static_cast<std::uint32_t>(rng() % 24));
        const std::uint64_t score = rng() % 3;
        if (rng() % 2) {
          change.add[o] = score;
        } else {
          change.remove[o] = score;
        }
      }
      const auto other = unshared(change);
      const plainDiff before = plainOf(*current->ToImmutable());

      auto viaShared = current->ToImmutable()->WithDiff(*other);
      auto viaCopies = unshared(before)->WithDiff(*other);
      ASSERT_EQ(viaShared.has_value(), viaCopies.has_value());
      if (!viaShared.has_value()) {
        EXPECT_EQ(viaShared.error().Message(), viaCopies.error().Message());
      } else {
        ASSERT_TRUE(samePlain(plainOf(**viaShared), plainOf(**viaCopies)));
        auto from = current->DiffFrom(**viaShared);
        auto fromCopies = unshared(before)->DiffFrom(*unshared(plainOf(**viaShared)));
        ASSERT_EQ(from.has_value(), fromCopies.has_value());
        if (from.has_value()) {
          ASSERT_TRUE(samePlain(plainOf(**from), plainOf(**fromCopies)));
        }
      }
      // The source is unchanged by WithDiff, even though the result shares
      // its maps.
      ASSERT_TRUE(samePlain(plainOf(*current->ToImmutable()), before));

      if (viaShared.has_value()) {
        current = (*viaShared)->CloneMutable();
        // Changed in place while the result of the last WithDiff may still
        // share its maps.
        auto mirror = unshared(plainOf(*current->ToImmutable()))->CloneMutable();
        const auto more = unshared(change);
        auto a = current->WithDiffInPlace(*more);
        auto b = mirror->WithDiffInPlace(*more);
        ASSERT_EQ(a.has_value(), b.has_value());
        if (!a.has_value()) {
          EXPECT_EQ(a.error().Message(), b.error().Message());
          current = mirror;
        }
        ASSERT_TRUE(samePlain(plainOf(*current->ToImmutable()), plainOf(*mirror->ToImmutable())));
      }
    }
  }
}

}  // namespace
}  // namespace domain::consensus::utils::utxo
