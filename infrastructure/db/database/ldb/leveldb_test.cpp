#include "infrastructure/db/database/ldb/leveldb.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "infrastructure/db/database/testfixtures/testfixtures.h"
#include "util/testutil/result_matchers.h"

namespace infrastructure::db::database::ldb {
namespace {

using testfixtures::TempLevelDB;
namespace fs = std::filesystem;
using util::errors::FatalError;

Bytes b(std::string_view text) { return Bytes(text.begin(), text.end()); }

const BucketPtr& prefix1() {
  static const BucketPtr bucket = MakeBucket(Bytes{0x01});
  return bucket;
}

std::vector<Bytes> walk(database::Cursor& cursor) {
  std::vector<Bytes> suffixes;
  while (cursor.Next()) {
    auto key = cursor.Key();
    EXPECT_TRUE(key.has_value());
    suffixes.push_back(key->Suffix());
  }
  return suffixes;
}

class LevelDBTest : public ::testing::Test {
 protected:
  void put(const BucketPtr& bucket, std::string_view suffix, std::string_view value) {
    ASSERT_TRUE(t_.db->Put(bucket->Key(AsBytes(suffix)), AsBytes(value)).has_value());
  }
  std::unique_ptr<database::Cursor> cursor(const BucketPtr& bucket) {
    auto c = t_.db->Cursor(*bucket);
    EXPECT_TRUE(c.has_value());
    return std::move(c).value();
  }

  TempLevelDB t_;
};

TEST_F(LevelDBTest, SingleKeyOperations) {
  Database& db = *t_.db;
  const Key key = prefix1()->Key(Bytes{0xab, 0xcd});

  auto missing = db.Get(key);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFoundError(missing.error()));
  EXPECT_EQ(missing.error().Message(), "key 012fabcd not found: not found");
  EXPECT_FALSE(*db.Has(key));

  // An empty value is a stored value, unlike a missing key.
  ASSERT_TRUE(db.Put(key, {}).has_value());
  EXPECT_TRUE(*db.Has(key));
  EXPECT_EQ(*db.Get(key), Bytes{});

  ASSERT_TRUE(db.Put(key, AsBytes("v")).has_value());
  EXPECT_EQ(*db.Get(key), b("v"));
  ASSERT_TRUE(db.Delete(key).has_value());
  EXPECT_FALSE(*db.Has(key));
  EXPECT_TRUE(db.Delete(prefix1()->Key(AsBytes("never stored"))).has_value());
  EXPECT_TRUE(db.Compact().has_value());
}

TEST_F(LevelDBTest, CursorStaysInsideItsBucket) {
  const BucketPtr blocks = prefix1()->SubBucket(AsBytes("blocks"));
  put(blocks, "a", "1");
  put(blocks, "b", "2");
  put(prefix1(), "blocks-count", "x");  // "-" sorts before "/"
  put(prefix1(), "other", "y");
  put(MakeBucket(Bytes{0x00}), "z", "w");
  put(MakeBucket(Bytes{0x01, 0x30}), "z", "w");  // path 01 30 2f: just past 01 2f

  auto c = cursor(blocks);
  EXPECT_EQ(walk(*c), (std::vector<Bytes>{b("a"), b("b")}));
  ASSERT_TRUE(c->First());
  EXPECT_EQ(c->Key()->Bucket(), blocks);
  EXPECT_EQ(*c->Value(), b("1"));
  ASSERT_TRUE(c->Close().has_value());

  auto p = cursor(prefix1());
  EXPECT_EQ(walk(*p),
            (std::vector<Bytes>{b("blocks-count"), b("blocks/a"), b("blocks/b"), b("other")}));
  EXPECT_EQ(walk(*cursor(MakeBucket({}))).size(), 6u);
}

// The first key past a bucket can differ from the bucket's path in any one
// byte, whatever the path's length: the walk ends there, and not earlier.
TEST_F(LevelDBTest, CursorEndsAtAKeyDifferingFromItsPathInAnyByte) {
  for (size_t length : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 19u, 24u, 31u, 33u, 40u}) {
    for (size_t at = 0; at < length; ++at) {
      SCOPED_TRACE(testing::Message() << "path of " << length << " bytes, differing at " << at);
      Bytes path(length);
      for (size_t i = 0; i < length; ++i) path[i] = static_cast<std::uint8_t>(0x40 + i);
      Bytes past = path;
      ++past[at];
      const BucketPtr bucket = MakeBucket(path);
      const Key inside = bucket->Key(AsBytes("a"));
      const Key outside = MakeBucket(past)->Key(AsBytes("a"));
      ASSERT_TRUE(t_.db->Put(inside, AsBytes("1")).has_value());
      ASSERT_TRUE(t_.db->Put(outside, AsBytes("2")).has_value());
      EXPECT_EQ(walk(*cursor(bucket)), std::vector<Bytes>{b("a")});
      ASSERT_TRUE(t_.db->Delete(inside).has_value());
      ASSERT_TRUE(t_.db->Delete(outside).has_value());
    }
  }
}

TEST_F(LevelDBTest, EmptyBucketCursor) {
  put(MakeBucket(Bytes{0x00}), "z", "w");
  auto c = cursor(prefix1());
  EXPECT_FALSE(c->Next());
  EXPECT_FALSE(c->First());
  auto key = c->Key();
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(IsNotFoundError(key.error()));
  EXPECT_EQ(key.error().Message(), "cannot get the key of an exhausted cursor: not found");
  auto value = c->Value();
  ASSERT_FALSE(value.has_value());
  EXPECT_TRUE(IsNotFoundError(value.error()));
  EXPECT_EQ(value.error().Message(), "cannot get the value of an exhausted cursor: not found");
}

TEST_F(LevelDBTest, SeekMustHitTheKey) {
  put(prefix1(), "a", "1");
  put(prefix1(), "c", "3");
  put(prefix1(), "d", "4");
  auto c = cursor(prefix1());

  ASSERT_TRUE(c->Seek(prefix1()->Key(AsBytes("c"))).has_value());
  ASSERT_TRUE(c->Next());
  EXPECT_EQ(c->Key()->Suffix(), b("d"));

  auto missing = c->Seek(prefix1()->Key(AsBytes("b")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFoundError(missing.error()));
  EXPECT_EQ(missing.error().Message(), "key 012f62 not found: not found");
  // Left on the greater key the positioning found.
  EXPECT_EQ(c->Key()->Suffix(), b("c"));

  EXPECT_THAT(c->Seek(prefix1()->Key(AsBytes("e"))),
              util::testutil::ErrorText("key 012f65 not found: not found"));
  EXPECT_FALSE(c->Next());
}

TEST_F(LevelDBTest, CursorReadsASnapshot) {
  put(prefix1(), "a", "1");
  put(prefix1(), "b", "2");
  auto c = cursor(prefix1());
  ASSERT_TRUE(t_.db->Delete(prefix1()->Key(AsBytes("a"))).has_value());
  ASSERT_TRUE(t_.db->Delete(prefix1()->Key(AsBytes("b"))).has_value());
  put(prefix1(), "c", "3");
  EXPECT_EQ(walk(*c), (std::vector<Bytes>{b("a"), b("b")}));
  EXPECT_EQ(walk(*cursor(prefix1())), std::vector<Bytes>{b("c")});
}

TEST_F(LevelDBTest, TransactionWritesAtCommitOnly) {
  const Key committed = prefix1()->Key(AsBytes("committed"));
  const Key fresh = prefix1()->Key(AsBytes("fresh"));
  put(prefix1(), "committed", "old");

  auto tx = std::move(t_.db->Begin()).value();
  ASSERT_TRUE(tx->Put(committed, AsBytes("new")).has_value());
  ASSERT_TRUE(tx->Put(fresh, AsBytes("1")).has_value());
  ASSERT_TRUE(tx->Delete(prefix1()->Key(AsBytes("never stored"))).has_value());
  // Reads see committed data only.
  EXPECT_EQ(*tx->Get(committed), b("old"));
  EXPECT_TRUE(IsNotFoundError(tx->Get(fresh).error()));
  EXPECT_FALSE(*tx->Has(fresh));
  EXPECT_EQ(walk(*std::move(tx->Cursor(*prefix1())).value()).size(), 1u);

  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_EQ(*t_.db->Get(committed), b("new"));
  EXPECT_EQ(*t_.db->Get(fresh), b("1"));
  EXPECT_EQ(tx->Commit().error().Message(), "cannot commit a closed transaction");
  EXPECT_TRUE(tx->RollbackUnlessClosed().has_value());

  auto dropped = std::move(t_.db->Begin()).value();
  ASSERT_TRUE(dropped->Delete(committed).has_value());
  ASSERT_TRUE(dropped->RollbackUnlessClosed().has_value());
  EXPECT_EQ(dropped->Rollback().error().Message(), "cannot rollback a closed transaction");
  EXPECT_EQ(*t_.db->Get(committed), b("new"));

  auto abandoned = std::move(t_.db->Begin()).value();
  ASSERT_TRUE(abandoned->Delete(committed).has_value());
  abandoned.reset();
  EXPECT_EQ(*t_.db->Get(committed), b("new"));
}

TEST_F(LevelDBTest, ClosedTransactionRefusesEverything) {
  auto tx = std::move(t_.db->Begin()).value();
  ASSERT_TRUE(tx->Rollback().has_value());
  const Key key = prefix1()->Key(AsBytes("k"));
  struct Case {
    util::errors::Result<void> result;
    const char* want;
  };
  auto err = [](auto r) { return r.has_value() ? std::string("no error") : r.error().Message(); };
  EXPECT_EQ(err(tx->Commit()), "cannot commit a closed transaction");
  EXPECT_EQ(err(tx->Rollback()), "cannot rollback a closed transaction");
  EXPECT_EQ(err(tx->Put(key, AsBytes("v"))), "cannot put into a closed transaction");
  EXPECT_EQ(err(tx->Get(key)), "cannot get from a closed transaction");
  EXPECT_EQ(err(tx->Has(key)), "cannot has from a closed transaction");
  EXPECT_EQ(err(tx->Delete(key)), "cannot delete from a closed transaction");
  EXPECT_EQ(err(tx->Cursor(*prefix1())), "cannot open a cursor from a closed transaction");
  EXPECT_TRUE(tx->RollbackUnlessClosed().has_value());
}

TEST_F(LevelDBTest, ClosedCursorRefusesEverything) {
  put(prefix1(), "a", "1");
  auto c = cursor(prefix1());
  ASSERT_TRUE(c->Close().has_value());
  auto err = [](auto r) { return r.has_value() ? std::string("no error") : r.error().Message(); };
  EXPECT_EQ(err(c->Close()), "cannot close an already closed cursor");
  EXPECT_EQ(err(c->Seek(prefix1()->Key(AsBytes("a")))), "cannot seek a closed cursor");
  EXPECT_EQ(err(c->Key()), "cannot get the key of a closed cursor");
  EXPECT_EQ(err(c->Value()), "cannot get the value of a closed cursor");
  EXPECT_THROW(c->First(), FatalError);
  EXPECT_THROW(c->Next(), FatalError);
  try {
    c->First();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.Message(), "cannot call first on a closed cursor");
  }
}

// The joint view of a walk is the key suffix and the value the cursor reads
// one by one, and it fails as reading the key does.
TEST_F(LevelDBTest, EntryViewIsTheKeySuffixAndTheValue) {
  put(prefix1(), "a", "1");
  put(prefix1(), "b", "22");
  put(MakeBucket(Bytes{0x02}), "c", "3");
  auto c = cursor(prefix1());
  std::vector<std::pair<Bytes, Bytes>> seen;
  while (c->Next()) {
    auto views = c->EntryView();
    ASSERT_TRUE(views.has_value());
    EXPECT_EQ(Bytes(views->first.begin(), views->first.end()), c->Key()->Suffix());
    seen.emplace_back(Bytes(views->first.begin(), views->first.end()),
                      Bytes(views->second.begin(), views->second.end()));
  }
  EXPECT_EQ(seen, (std::vector<std::pair<Bytes, Bytes>>{{b("a"), b("1")}, {b("b"), b("22")}}));
  auto exhausted = c->EntryView();
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_TRUE(IsNotFoundError(exhausted.error()));
  EXPECT_EQ(exhausted.error().Message(), "cannot get the key of an exhausted cursor: not found");
  ASSERT_TRUE(c->Close().has_value());
  EXPECT_EQ(c->EntryView().error().Message(), "cannot get the key of a closed cursor");
}

// A move that reads the views with it sees what a move and a read see, and
// at the end leaves the last views as they were.
TEST_F(LevelDBTest, NextEntryMovesAndReadsTheViews) {
  put(prefix1(), "a", "1");
  put(prefix1(), "b", "22");
  put(MakeBucket(Bytes{0x02}), "c", "3");
  auto c = cursor(prefix1());
  util::errors::Result<Cursor::EntryViews> views = Cursor::EntryViews();
  std::vector<std::pair<Bytes, Bytes>> seen;
  const std::uint8_t* lastKey = nullptr;
  while (c->NextEntry(views)) {
    ASSERT_TRUE(views.has_value());
    EXPECT_EQ(views->first.data(), c->EntryView()->first.data());
    seen.emplace_back(Bytes(views->first.begin(), views->first.end()),
                      Bytes(views->second.begin(), views->second.end()));
    lastKey = views->first.data();
  }
  EXPECT_EQ(seen, (std::vector<std::pair<Bytes, Bytes>>{{b("a"), b("1")}, {b("b"), b("22")}}));
  ASSERT_TRUE(views.has_value());
  EXPECT_EQ(views->first.data(), lastKey);  // not read again: its bytes may be gone
  EXPECT_FALSE(c->NextEntry(views));
  ASSERT_TRUE(c->Close().has_value());
  EXPECT_THROW(c->NextEntry(views), FatalError);
}

TEST_F(LevelDBTest, DataSurvivesReopen) {
  put(prefix1(), "a", "1");
  t_.Reopen();
  EXPECT_EQ(*t_.db->Get(prefix1()->Key(AsBytes("a"))), b("1"));
  EXPECT_TRUE(t_.warnings.empty());
}

// Overwrites the middle of a file with garbage.
void damage(const std::filesystem::path& file) {
  const auto size = std::filesystem::file_size(file);
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(size / 4));
  const std::string garbage(static_cast<size_t>(size / 2 + 1), '\xa5');
  f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// LevelDB reads table files lazily, so a damaged table alone shows only when
// its blocks are read; what the open finds is a damaged manifest or a table
// that the manifest lists but the folder lacks.
TEST(LevelDBRepairTest, CorruptDatabaseIsRepairedWithWarnings) {
  struct Case {
    const char* name;
    bool damageTables;
    bool removeTables;
    bool damageManifest;
    bool dataSurvives;
  };
  const Case cases[] = {
      {"damaged manifest", false, false, true, true},
      {"damaged tables and manifest", true, false, true, false},
      {"missing table file", false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempLevelDB t;
    const auto key = [](int i) { return prefix1()->Key(AsBytes("key" + std::to_string(i))); };
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE(t.db->Put(key(i), AsBytes(std::string(100, 'v'))).has_value());
    ASSERT_TRUE(t.db->Compact().has_value());  // moves everything into table files
    ASSERT_TRUE(t.db->Close().has_value());

    const std::string folder = t.Folder();
    auto tables = testfixtures::FilesEndingIn(folder, ".ldb");
    ASSERT_FALSE(tables.empty());
    for (const auto& table : tables) {
      if (c.damageTables) damage(table);
      if (c.removeTables) std::filesystem::remove(table);
    }
    for (const auto& file : testfixtures::FilesEndingIn(folder, "")) {
      if (c.damageManifest &&
          std::filesystem::path(file).filename().string().rfind("MANIFEST-", 0) == 0)
        damage(file);
    }

    t.Reopen();
    ASSERT_EQ(t.warnings.size(), 3u);
    EXPECT_EQ(
        t.warnings[0].rfind("LevelDB corruption detected for path " + folder + ": Corruption: ", 0),
        0u)
        << t.warnings[0];
    EXPECT_EQ(t.warnings[1].rfind("LevelDB keeps the damaged files of path " + folder, 0), 0u)
        << t.warnings[1];
    EXPECT_EQ(t.warnings[2], "LevelDB recovered from corruption for path " + folder);
    EXPECT_TRUE(t.db->Findings().Repaired);
    if (c.dataSurvives) {
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(*t.db->Has(key(i))) << i;
    }

    // Usable again: writes and reads work and survive another, quiet, reopen.
    ASSERT_TRUE(t.db->Put(prefix1()->Key(AsBytes("after")), AsBytes("repair")).has_value());
    t.Reopen();
    EXPECT_EQ(t.warnings.size(), 3u);
    EXPECT_FALSE(t.db->Findings().Repaired);
    EXPECT_EQ(*t.db->Get(prefix1()->Key(AsBytes("after"))), b("repair"));
  }
}

// Damage on disk, one kind per test, on a real folder that is closed, damaged
// and opened again. Each ends in an error or in a repair with the two
// warnings; no key ever reads back with other bytes.

Key numbered(int i) { return prefix1()->Key(AsBytes(util::errors::Sprintf("key%05d", i))); }

// Values that tell the keys apart, about 100 bytes each, so that a few
// hundred keys fill many table blocks.
std::string valueOf(int i) { return "value-" + std::to_string(i) + "-" + std::string(90, 'v'); }

void putNumbered(Database& db, int from, int to) {
  for (int i = from; i < to; ++i) {
    ASSERT_TRUE(db.Put(numbered(i), AsBytes(valueOf(i))).has_value());
  }
}

// Every key reads back with its own value or is reported missing; the number
// present.
int checkNumbered(Database& db, int n) {
  int present = 0;
  for (int i = 0; i < n; ++i) {
    auto got = db.Get(numbered(i));
    if (!got.has_value()) {
      EXPECT_TRUE(IsNotFoundError(got.error())) << i << ": " << got.error().Message();
      continue;
    }
    EXPECT_EQ(*got, b(valueOf(i))) << i;
    ++present;
  }
  return present;
}

std::string onlyFileStartingWith(const std::string& folder, const std::string& head) {
  std::vector<std::string> found;
  for (const auto& file : testfixtures::FilesEndingIn(folder, "")) {
    if (fs::path(file).filename().string().rfind(head, 0) == 0) found.push_back(file);
  }
  EXPECT_EQ(found.size(), 1u) << head;
  return found.empty() ? std::string() : found.front();
}

TEST(LevelDBDamageTest, MissingOrBrokenCurrentIsRepaired) {
  struct Case {
    const char* name;
    std::function<void(const std::string& current)> damage;
    const char* cause;  // the start of the first warning's cause
  };
  const auto write = [](const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  };
  const Case cases[] = {
      {"removed", [](const std::string& current) { fs::remove(current); },
       "Corruption: the folder holds database files but no CURRENT file"},
      {"empty", [&](const std::string& current) { write(current, ""); }, "Corruption: "},
      {"names a missing MANIFEST",
       [&](const std::string& current) { write(current, "MANIFEST-999999\n"); }, "Corruption: "},
      {"a megabyte without a line end",
       [&](const std::string& current) { write(current, std::string(1 << 20, 'M')); },
       "Corruption: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempLevelDB t;
    putNumbered(*t.db, 0, 300);
    ASSERT_TRUE(t.db->Compact().has_value());
    putNumbered(*t.db, 300, 400);  // also some in the log only
    t.DamageAndReopen([&](const std::string& folder) { c.damage(folder + "/CURRENT"); });

    ASSERT_EQ(t.warnings.size(), 3u);
    const std::string head = "LevelDB corruption detected for path " + t.Folder() + ": " + c.cause;
    EXPECT_EQ(t.warnings[0].rfind(head, 0), 0u) << t.warnings[0];
    EXPECT_EQ(t.warnings[2], "LevelDB recovered from corruption for path " + t.Folder());
    EXPECT_EQ(checkNumbered(*t.db, 400), 400);
  }
}

TEST(LevelDBDamageTest, EmptyOrMissingFolderIsANewDatabase) {
  TempLevelDB t;
  ASSERT_TRUE(t.db->Close().has_value());
  t.DamageAndReopen([](const std::string& folder) {
    fs::remove_all(folder);
    fs::create_directory(folder);
  });
  t.DamageAndReopen([](const std::string& folder) { fs::remove_all(folder); });
  EXPECT_TRUE(t.warnings.empty());
}

// A MANIFEST cut short reads as a shorter, valid one when the cut falls in
// its last records: the state it describes then lacks the newest tables.
TEST(LevelDBDamageTest, TruncatedManifestIsRepaired) {
  struct Case {
    const char* name;
    std::function<std::uintmax_t(std::uintmax_t)> keep;
  };
  const Case cases[] = {
      {"last byte cut", [](std::uintmax_t size) { return size - 1; }},
      {"last record cut", [](std::uintmax_t size) { return size - 20; }},
      {"half cut", [](std::uintmax_t size) { return size / 2; }},
      {"inside the first record", [](std::uintmax_t) { return 10; }},
      {"empty", [](std::uintmax_t) { return 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempLevelDB t;
    // Each compaction adds a record that lists new tables.
    for (int round = 0; round < 4; ++round) {
      putNumbered(*t.db, round * 100, round * 100 + 100);
      ASSERT_TRUE(t.db->Compact().has_value());
    }
    t.DamageAndReopen([&](const std::string& folder) {
      const std::string manifest = onlyFileStartingWith(folder, "MANIFEST-");
      fs::resize_file(manifest, c.keep(fs::file_size(manifest)));
    });

    ASSERT_EQ(t.warnings.size(), 3u);
    EXPECT_EQ(t.warnings[0].rfind(
                  "LevelDB corruption detected for path " + t.Folder() + ": Corruption: ", 0),
              0u)
        << t.warnings[0];
    EXPECT_EQ(checkNumbered(*t.db, 400), 400);
  }
}

TEST(LevelDBDamageTest, GarbageInTheLogIsRepaired) {
  TempLevelDB t;
  putNumbered(*t.db, 0, 1000);  // about 110 KiB, all in the log
  t.DamageAndReopen([](const std::string& folder) {
    const std::string log = onlyFileStartingWith(folder, "0");
    ASSERT_EQ(fs::path(log).extension(), ".log");
    std::fstream f(log, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(log) / 2));
    const std::string garbage(64, '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  });

  ASSERT_EQ(t.warnings.size(), 3u);
  EXPECT_EQ(t.warnings[0].rfind(
                "LevelDB corruption detected for path " + t.Folder() + ": Corruption: log ", 0),
            0u)
      << t.warnings[0];
  EXPECT_TRUE(t.db->Findings().Repaired);
  // The recovery keeps the log up to the damage and drops the damaged record
  // with every later one, which the warnings reported: what is left is the
  // history up to a point, without a hole, and none comes back with the
  // garbage.
  const int present = checkNumbered(*t.db, 1000);
  EXPECT_GE(present, 250);
  EXPECT_LT(present, 1000);
  for (int i = 0; i < present; ++i) ASSERT_TRUE(*t.db->Has(numbered(i))) << i;
}

// Damage in the older of two logs the open replays: the later log's records
// come after the damaged one, so they go with it, or the history would have
// a hole.
TEST(LevelDBDamageTest, DamageInALogDropsEveryLaterLog) {
  TempLevelDB t;
  putNumbered(*t.db, 0, 500);  // in the first log
  const std::string saved = t.dir.Path() + "/saved";
  t.DamageAndReopen([&](const std::string& folder) { fs::copy(folder, saved); });
  putNumbered(*t.db, 500, 1000);  // in the log the reopen started
  std::string later;
  t.DamageAndReopen([&](const std::string& folder) {
    // The first log back beside the second: the state of a stop while a
    // full memory table waited to be written out.
    const auto logs = testfixtures::FilesEndingIn(folder, ".log");
    ASSERT_EQ(logs.size(), 1u);
    later = fs::path(logs.front()).filename().string();
    fs::copy_file(folder + "/" + later, t.dir.Path() + "/" + later);
    fs::remove_all(folder);
    fs::copy(saved, folder);
    fs::copy_file(t.dir.Path() + "/" + later, folder + "/" + later);
    std::string first;
    for (const auto& log : testfixtures::FilesEndingIn(folder, ".log")) {
      if (fs::path(log).filename().string() != later) first = log;
    }
    ASSERT_FALSE(first.empty());
    std::fstream f(first, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(first) / 2));
    const std::string garbage(64, '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  });
  ASSERT_EQ(t.warnings.size(), 3u);
  EXPECT_NE(t.warnings[0].find("every later record"), std::string::npos) << t.warnings[0];
  const int present = checkNumbered(*t.db, 1000);
  EXPECT_GE(present, 100);
  EXPECT_LT(present, 500);
  for (int i = 0; i < present; ++i) ASSERT_TRUE(*t.db->Has(numbered(i))) << i;
  EXPECT_TRUE(fs::exists(t.db->Findings().DamagedCopy + "/" + later));
}

// A table with `n` numbered keys at level 0: the keys go in through the log,
// and the reopen turns the log into a table of level 0, the level a full
// compaction reads.
void levelZeroTable(TempLevelDB& t, int n) {
  putNumbered(*t.db, 0, n);
  t.Reopen();
  ASSERT_EQ(testfixtures::FilesEndingIn(t.Folder(), ".ldb").size(), 1u);
}

TEST(LevelDBDamageTest, FlippedValueByteIsAnErrorNotOtherBytes) {
  TempLevelDB t;
  levelZeroTable(t, 400);
  const std::string victim = valueOf(200);
  t.DamageAndReopen([&](const std::string& folder) {
    const std::string table = testfixtures::FilesEndingIn(folder, ".ldb").front();
    std::ifstream in(table, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = bytes.find(victim);
    ASSERT_NE(at, std::string::npos);
    testfixtures::FlipByte(table, at + 3);
  });
  EXPECT_TRUE(t.warnings.empty());  // tables are read lazily

  for (int i : {200, 199, 201}) {  // the damaged block holds some neighbours too
    SCOPED_TRACE(i);
    auto got = t.db->Get(numbered(i));
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(IsNotFoundError(got.error()));
    EXPECT_EQ(got.error().Message(), "Corruption: block checksum mismatch");
    auto has = t.db->Has(numbered(i));
    ASSERT_FALSE(has.has_value());
    EXPECT_EQ(has.error().Message(), got.error().Message());
  }
  EXPECT_EQ(*t.db->Get(numbered(0)), b(valueOf(0)));
  EXPECT_EQ(*t.db->Get(numbered(399)), b(valueOf(399)));

  // A compaction reads every block: it fails with the damage instead of
  // rewriting the wrong bytes under a fresh checksum.
  auto compacted = t.db->Compact();
  ASSERT_FALSE(compacted.has_value());
  EXPECT_EQ(compacted.error().Message().rfind("Corruption: block checksum mismatch", 0), 0u)
      << compacted.error().Message();
}

TEST(LevelDBDamageTest, DamagedTableEndsAWalkWithItsError) {
  TempLevelDB t;
  levelZeroTable(t, 400);
  t.DamageAndReopen(
      [](const std::string& folder) { ASSERT_EQ(testfixtures::DamageTables(folder), 1u); });

  // A walk over the bucket stops at the damaged block instead of skipping it.
  auto c = std::move(t.db->Cursor(*prefix1())).value();
  int walked = 0;
  while (c->Next()) {
    ASSERT_EQ(*c->Value(), b(valueOf(walked)));
    ++walked;
  }
  EXPECT_GT(walked, 0);
  EXPECT_LT(walked, 400);
  EXPECT_FALSE(c->Next());
  EXPECT_FALSE(c->First());
  for (const auto& message :
       {c->Key().has_value() ? std::string() : c->Key().error().Message(),
        c->Value().has_value() ? std::string() : c->Value().error().Message(),
        c->Seek(numbered(0)).has_value() ? std::string()
                                         : c->Seek(numbered(0)).error().Message()}) {
    EXPECT_EQ(message.rfind("Corruption: block checksum mismatch", 0), 0u) << message;
  }
  EXPECT_FALSE(IsNotFoundError(c->Key().error()));
  auto closed = c->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message().rfind("Corruption: block checksum mismatch", 0), 0u);
  EXPECT_EQ(c->Close().error().Message(), "cannot close an already closed cursor");

  // Seeking past the damage still works; seeking into it fails with it.
  auto past = std::move(t.db->Cursor(*prefix1())).value();
  EXPECT_TRUE(past->Seek(numbered(399)).has_value());
  EXPECT_TRUE(past->Close().has_value());
}

// ---- Housekeeping is no damage; lost data never reads as recovered ----

std::string roundValue(int i, int round) {
  return util::errors::Sprintf("round-%d-value-%d-", round, i) + std::string(80, 'r');
}

void putRound(Database& db, int n, int round) {
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(db.Put(numbered(i), AsBytes(roundValue(i, round))).has_value());
  }
}

// The number of keys that read back with another value than the round's.
int staleKeys(Database& db, int n, int round) {
  int stale = 0;
  for (int i = 0; i < n; ++i) {
    auto got = db.Get(numbered(i));
    if (!got.has_value() || *got != b(roundValue(i, round))) ++stale;
  }
  return stale;
}

std::string largestFile(const std::vector<std::string>& files) {
  std::string largest;
  for (const auto& f : files) {
    if (largest.empty() || fs::file_size(f) > fs::file_size(largest)) largest = f;
  }
  return largest;
}

// States LevelDB's open tidies up (deleting tables its state does not need):
// each reopens with the same data, no warning, nothing repaired and the
// folder's tables untouched but for the leftover.
TEST(LevelDBHousekeepingTest, RoutineStatesReopenQuietly) {
  constexpr int kKeys = 3000;
  struct Case {
    const char* name;
    // Writes, leaving the database open; the last round written.
    std::function<int(TempLevelDB&)> write;
    // Changes the closed folder.
    std::function<void(const std::string& folder)> change;
  };
  std::string aside;
  const Case cases[] = {
      {"an empty commit",
       [](TempLevelDB& t) {
         putRound(*t.db, kKeys, 0);
         auto tx = std::move(t.db->Begin()).value();
         EXPECT_TRUE(tx->Commit().has_value());
         return 0;
       },
       nullptr},
      {"a compaction",
       [](TempLevelDB& t) {
         putRound(*t.db, kKeys, 0);
         EXPECT_TRUE(t.db->Compact().has_value());
         return 0;
       },
       nullptr},
      {"a bucket deleted and compacted away, as an inactive prefix is",
       [](TempLevelDB& t) {
         putRound(*t.db, kKeys, 0);
         const BucketPtr other = MakeBucket(Bytes{0x02});
         for (int i = 0; i < kKeys; ++i) {
           EXPECT_TRUE(t.db->Put(other->Key(AsBytes(std::to_string(i))), AsBytes("x")).has_value());
         }
         EXPECT_TRUE(t.db->Compact().has_value());
         auto tx = std::move(t.db->Begin()).value();
         for (int i = 0; i < kKeys; ++i) {
           EXPECT_TRUE(tx->Delete(other->Key(AsBytes(std::to_string(i)))).has_value());
         }
         EXPECT_TRUE(tx->Commit().has_value());
         EXPECT_TRUE(t.db->Compact().has_value());
         return 0;
       },
       nullptr},
      {"an interrupted compaction's output",
       // The output of a compaction a stop interrupted holds entries its
       // inputs, still listed, hold too; here a copy of a listed table under
       // a number past every other.
       [](TempLevelDB& t) {
         putRound(*t.db, kKeys, 0);
         EXPECT_TRUE(t.db->Compact().has_value());
         putRound(*t.db, kKeys / 2, 1);
         return 1;
       },
       [](const std::string& folder) {
         fs::copy_file(largestFile(testfixtures::FilesEndingIn(folder, ".ldb")),
                       folder + "/999999.ldb");
       }},
      {"a stale table under a high number",
       // A table of older values under a higher number than the tables that
       // replaced it: read first by a point read at level 0.
       [&](TempLevelDB& t) {
         for (int round = 0; round < 3; ++round) {
           putRound(*t.db, kKeys, round);
           EXPECT_TRUE(t.db->Compact().has_value());
           if (round == 0) {
             aside = t.dir.Path() + "/aside.ldb";
             fs::copy_file(largestFile(testfixtures::FilesEndingIn(t.Folder(), ".ldb")), aside);
           }
         }
         return 2;
       },
       [&](const std::string& folder) { fs::copy_file(aside, folder + "/999999.ldb"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempLevelDB t;
    aside.clear();
    const int round = c.write(t);
    t.DamageAndReopen([&](const std::string& folder) {
      if (c.change) c.change(folder);
    });
    EXPECT_TRUE(t.warnings.empty()) << t.warnings.front();
    EXPECT_FALSE(t.db->Findings().Repaired);
    EXPECT_FALSE(t.db->Findings().UncleanStop);
    EXPECT_FALSE(fs::exists(t.Folder() + "/999999.ldb"));
    EXPECT_FALSE(fs::exists(t.Folder() + "/lost"));
    const int rewritten = round == 1 ? kKeys / 2 : kKeys;
    EXPECT_EQ(staleKeys(*t.db, rewritten, round), 0);
    if (round == 1) {
      EXPECT_EQ(staleKeys(*t.db, kKeys, 0), kKeys / 2);
    }
    // And quiet once more.
    t.Reopen();
    EXPECT_TRUE(t.warnings.empty());
  }
}

// A folder another user has open is neither read for damage nor changed:
// the open fails as LevelDB's own does, and the database in use goes on.
TEST(LevelDBHousekeepingTest, AFolderInUseIsLeftAlone) {
  TempLevelDB t;
  putRound(*t.db, 3000, 0);
  std::vector<std::string> warnings;
  auto second =
      NewLevelDB(t.Folder(), 8, [&](const std::string& line) { warnings.push_back(line); });
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().Message().find("LOCK"), std::string::npos) << second.error().Message();
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(fs::exists(t.Folder() + "/IN-USE"));
  EXPECT_EQ(staleKeys(*t.db, 3000, 0), 0);
  t.Reopen();
  EXPECT_EQ(staleKeys(*t.db, 3000, 0), 0);
  EXPECT_TRUE(t.warnings.empty());
}

TEST(LevelDBHousekeepingTest, AnOpenWithoutACloseIsAnUncleanStop) {
  TempLevelDB t;
  putRound(*t.db, 10, 0);
  // What a kill leaves: the folder as the open left it.
  t.DamageAndReopen(
      [](const std::string& folder) { std::ofstream(folder + "/IN-USE") << "open\n"; });
  EXPECT_TRUE(t.db->Findings().UncleanStop);
  EXPECT_FALSE(t.db->Findings().Repaired);
  EXPECT_TRUE(t.warnings.empty());
  EXPECT_EQ(staleKeys(*t.db, 10, 0), 0);
  // Until its users have checked the data, every open says so.
  t.Reopen();
  EXPECT_TRUE(t.db->Findings().UncleanStop);
  ASSERT_TRUE(t.db->MarkChecked().has_value());
  t.Reopen();
  EXPECT_FALSE(t.db->Findings().UncleanStop);
}

// A MANIFEST that lost its last records, over logs that still hold data:
// LevelDB's open would replay the logs into tables of the numbers the lost
// records had handed out, over the tables they listed, and delete the logs.
// The folder goes to the repair untouched instead, and nothing is lost.
TEST(LevelDBDamageTest, TruncatedManifestWithDataInTheLogsLosesNothing) {
  constexpr int kKeys = 15000;
  TempLevelDB t;  // a 4 MiB write buffer: the keys fill several tables
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_TRUE(t.db->Put(numbered(i), AsBytes(valueOf(i) + std::string(900, 'p'))).has_value());
  }
  ASSERT_GE(testfixtures::FilesEndingIn(t.Folder(), ".ldb").size(), 2u);
  std::map<std::string, fs::file_time_type> before;
  t.DamageAndReopen([&](const std::string& folder) {
    const std::string manifest = onlyFileStartingWith(folder, "MANIFEST-");
    fs::resize_file(manifest, fs::file_size(manifest) - 1);
    for (const auto& table : testfixtures::FilesEndingIn(folder, ".ldb")) {
      before[fs::path(table).filename().string()] = fs::last_write_time(table);
    }
  });
  ASSERT_EQ(t.warnings.size(), 3u);
  EXPECT_NE(t.warnings[0].find("data its MANIFEST does not know of"), std::string::npos)
      << t.warnings[0];
  for (int i = 0; i < kKeys; ++i) {
    auto got = t.db->Get(numbered(i));
    ASSERT_TRUE(got.has_value()) << i;
    ASSERT_EQ(*got, b(valueOf(i) + std::string(900, 'p'))) << i;
  }
  // The tables were kept as they were, beside the repaired database.
  const std::string copy = t.db->Findings().DamagedCopy;
  ASSERT_FALSE(copy.empty());
  for (const auto& [name, time] : before) {
    EXPECT_TRUE(fs::exists(copy + "/" + name)) << name;
    EXPECT_EQ(fs::last_write_time(copy + "/" + name), time) << name;
  }
}

// A table the MANIFEST lists is gone: the repair rebuilds what the other
// files hold, and says data may be missing; the damaged files stay, and the
// database tells every open of it, until the user has checked the result.
TEST(LevelDBDamageTest, RepairKeepsTheDamagedFilesUntilDropped) {
  TempLevelDB t;
  putNumbered(*t.db, 0, 400);
  ASSERT_TRUE(t.db->Compact().has_value());
  putNumbered(*t.db, 400, 500);
  ASSERT_TRUE(t.db->Compact().has_value());
  std::string removed;
  t.DamageAndReopen([&](const std::string& folder) {
    removed = testfixtures::FilesEndingIn(folder, ".ldb").front();
    fs::remove(removed);
  });
  ASSERT_EQ(t.warnings.size(), 3u);
  const auto findings = t.db->Findings();
  EXPECT_TRUE(findings.Repaired);
  ASSERT_FALSE(findings.DamagedCopy.empty());
  EXPECT_EQ(findings.DamagedCopy.rfind(t.Folder() + "/lost/", 0), 0u) << findings.DamagedCopy;
  EXPECT_NE(t.warnings[1].find(findings.DamagedCopy), std::string::npos) << t.warnings[1];
  EXPECT_TRUE(fs::exists(findings.DamagedCopy + "/CURRENT"));
  EXPECT_FALSE(testfixtures::FilesEndingIn(findings.DamagedCopy, ".ldb").empty());
  EXPECT_LT(checkNumbered(*t.db, 500), 500);

  // Not yet checked: every later open tells so, and names the copy.
  t.Reopen();
  EXPECT_FALSE(t.db->Findings().Repaired);
  EXPECT_TRUE(t.db->Findings().UncleanStop);
  EXPECT_EQ(t.db->Findings().DamagedCopy, findings.DamagedCopy);

  ASSERT_TRUE(t.db->MarkChecked().has_value());
  EXPECT_FALSE(fs::exists(findings.DamagedCopy));
  EXPECT_TRUE(t.db->Findings().DamagedCopy.empty());
  EXPECT_TRUE(t.db->MarkChecked().has_value());
  t.Reopen();
  EXPECT_FALSE(t.db->Findings().UncleanStop);
  EXPECT_TRUE(t.db->Findings().DamagedCopy.empty());
  EXPECT_EQ(t.warnings.size(), 3u);
}

// A repair of a folder that also holds a stale table under a high number:
// point reads after the repair still give every key its newest value.
TEST(LevelDBDamageTest, RepairNeverServesAStaleTable) {
  constexpr int kKeys = 3000;
  TempLevelDB t;
  std::string aside = t.dir.Path() + "/aside.ldb";
  for (int round = 0; round < 3; ++round) {
    putRound(*t.db, kKeys, round);
    ASSERT_TRUE(t.db->Compact().has_value());
    if (round == 0) {
      fs::copy_file(largestFile(testfixtures::FilesEndingIn(t.Folder(), ".ldb")), aside);
    }
  }
  t.DamageAndReopen([&](const std::string& folder) {
    fs::copy_file(aside, folder + "/999999.ldb");
    fs::remove(folder + "/CURRENT");
  });
  ASSERT_EQ(t.warnings.size(), 3u);
  EXPECT_EQ(staleKeys(*t.db, kKeys, 2), 0);
}

// The input of a compaction that was installed, left on disk by a stop
// before LevelDB deleted it: it still holds keys deleted since, which the
// compaction dropped together with their deletions.
struct leftInput {
  static constexpr int kKeys = 2000;
  std::string name;   // the input's file name
  std::string saved;  // its copy

  // Writes the keys, compacts them into a table, saves it, deletes every
  // other key and compacts again, which drops the deleted keys altogether.
  void make(TempLevelDB& t) {
    putRound(*t.db, kKeys, 0);
    ASSERT_TRUE(t.db->Compact().has_value());
    const auto tables = testfixtures::FilesEndingIn(t.Folder(), ".ldb");
    ASSERT_EQ(tables.size(), 1u);
    name = fs::path(tables.front()).filename().string();
    saved = t.dir.Path() + "/saved.ldb";
    fs::copy_file(tables.front(), saved);
    for (int i = 0; i < kKeys; i += 2) ASSERT_TRUE(t.db->Delete(numbered(i)).has_value());
    ASSERT_TRUE(t.db->Compact().has_value());
    ASSERT_FALSE(fs::exists(tables.front()));
  }
  void putBack(const std::string& folder) const { fs::copy_file(saved, folder + "/" + name); }
  // The deleted keys are still gone and the others still there.
  static void check(Database& db) {
    for (int i = 0; i < kKeys; ++i) {
      auto has = db.Has(numbered(i));
      ASSERT_TRUE(has.has_value());
      ASSERT_EQ(*has, i % 2 == 1) << i;
    }
  }
};

TEST(LevelDBHousekeepingTest, AnInstalledCompactionsInputIsALeftover) {
  TempLevelDB t;
  leftInput input;
  input.make(t);
  t.DamageAndReopen([&](const std::string& folder) { input.putBack(folder); });
  EXPECT_TRUE(t.warnings.empty()) << t.warnings.front();
  EXPECT_FALSE(t.db->Findings().Repaired);
  EXPECT_FALSE(fs::exists(t.Folder() + "/" + input.name));
  leftInput::check(*t.db);
}

// The same leftover beside real damage: the repair, which reads every table
// as live, is kept from it and brings back no deleted key.
TEST(LevelDBDamageTest, RepairNeverBringsBackDeletedKeys) {
  TempLevelDB t;
  leftInput input;
  input.make(t);
  // More keys, in a table of their own once the log is turned into one.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(
        t.db->Put(prefix1()->Key(AsBytes("late" + std::to_string(i))), AsBytes("v")).has_value());
  }
  t.Reopen();
  std::string late;
  for (const auto& table : testfixtures::FilesEndingIn(t.Folder(), ".ldb")) {
    if (fs::path(table).filename().string() > late) late = fs::path(table).filename().string();
  }
  t.DamageAndReopen([&](const std::string& folder) {
    input.putBack(folder);
    fs::remove(folder + "/" + late);  // a listed table gone: the repair runs
  });
  ASSERT_EQ(t.warnings.size(), 3u);
  EXPECT_TRUE(t.db->Findings().Repaired);
  leftInput::check(*t.db);
}

// A folder of tables written without a filter (by an older node) reads
// the same once the node opens it, and the tables the node writes, which
// carry one, read the same with LevelDB opened without a filter policy:
// every key found with its value, absent keys not found, before and after a
// compaction rewrites the tables.
TEST(LevelDBFilterTest, TablesWithAndWithoutAFilterReadTheSame) {
  util::testutil::TempDir dir;
  const std::string folder = dir.Path() + "/db";
  const BucketPtr bucket = MakeBucket(Bytes{0x07});
  auto keyOf = [&](int i) {
    std::ostringstream name;
    name << "key-" << i;
    return bucket->Key(AsBytes(name.str()));
  };
  auto rawKeyOf = [&](int i) {
    const auto bytes = keyOf(i).Bytes();
    return std::string(bytes.begin(), bytes.end());
  };
  auto valueOf = [](int i) { return "value-" + std::to_string(i * 7); };
  // Whether some table of the folder names the filter.
  auto tablesHoldAFilter = [&] {
    for (const auto& file : testfixtures::FilesEndingIn(folder, ".ldb")) {
      std::ifstream in(file, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      if (bytes.find("filter.leveldb.BuiltinBloomFilter2") != std::string::npos) return true;
    }
    return false;
  };
  auto openRaw = [&] {
    leveldb::Options options;
    options.create_if_missing = true;
    options.paranoid_checks = true;
    options.compression = leveldb::kNoCompression;
    options.write_buffer_size = 64 * 1024;
    leveldb::DB* raw = nullptr;
    EXPECT_TRUE(leveldb::DB::Open(options, folder, &raw).ok());
    return std::unique_ptr<leveldb::DB>(raw);
  };
  auto checkRaw = [&](leveldb::DB& raw, int written) {
    std::string got;
    for (int i = 0; i < written; ++i) {
      ASSERT_TRUE(raw.Get(leveldb::ReadOptions(), rawKeyOf(i), &got).ok()) << i;
      ASSERT_EQ(got, valueOf(i));
    }
    for (int i = written; i < written + 500; ++i) {
      ASSERT_TRUE(raw.Get(leveldb::ReadOptions(), rawKeyOf(i), &got).IsNotFound()) << i;
    }
  };
  auto checkNode = [&](Database& db, int written) {
    for (int i = 0; i < written; ++i) {
      auto got = db.Get(keyOf(i));
      ASSERT_TRUE(got.has_value()) << i;
      ASSERT_EQ(*got, b(valueOf(i)));
    }
    for (int i = written; i < written + 500; ++i) {
      auto has = db.Has(keyOf(i));
      ASSERT_TRUE(has.has_value());
      ASSERT_FALSE(*has) << i;
      EXPECT_TRUE(IsNotFoundError(db.Get(keyOf(i)).error()));
    }
  };

  {
    auto raw = openRaw();
    ASSERT_TRUE(raw);
    for (int i = 0; i < 20000; i += 1000) {
      leveldb::WriteBatch batch;
      for (int j = i; j < i + 1000; ++j) batch.Put(rawKeyOf(j), valueOf(j));
      ASSERT_TRUE(raw->Write(leveldb::WriteOptions(), &batch).ok());
    }
    raw->CompactRange(nullptr, nullptr);
  }
  ASSERT_FALSE(tablesHoldAFilter());

  std::vector<std::string> warnings;
  {
    auto opened = NewLevelDB(folder, 8, [&](const std::string& line) { warnings.push_back(line); });
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    checkNode(**opened, 20000);
    // New tables beside the old ones, then all of them rewritten.
    auto tx = std::move((*opened)->Begin()).value();
    for (int i = 20000; i < 30000; ++i) {
      ASSERT_TRUE(tx->Put(keyOf(i), b(valueOf(i))).has_value());
    }
    ASSERT_TRUE(tx->Commit().has_value());
    checkNode(**opened, 30000);
    ASSERT_TRUE((*opened)->Compact().has_value());
    checkNode(**opened, 30000);
    ASSERT_TRUE((*opened)->Close().has_value());
  }
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(tablesHoldAFilter());

  auto raw = openRaw();
  ASSERT_TRUE(raw);
  checkRaw(*raw, 30000);
}

}  // namespace
}  // namespace infrastructure::db::database::ldb
