// What a cursor without views of its own gets from the fallbacks: a move that
// reads with it sees what a move and then a read see, an entry that cannot
// be read gives its error, and the end leaves the last views as they were.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "infrastructure/db/database/database.h"

namespace infrastructure::db::database {
namespace {

// A cursor over fixed entries; the value of `unreadable` fails to read.
class listCursor final : public Cursor {
 public:
  listCursor(std::vector<std::pair<std::string, std::string>> entries, size_t unreadable)
      : entries_(std::move(entries)), unreadable_(unreadable) {}

  util::errors::Result<void> Close() override { return util::errors::Ok(); }
  bool First() override {
    at_ = 0;
    return at_ < entries_.size();
  }
  util::errors::Result<database::Key> Key() override {
    if (at_ >= entries_.size()) return util::errors::Error::New("no entry");
    const auto& suffix = entries_[at_].first;
    return database::Key(bucket_, Bytes(suffix.begin(), suffix.end()));
  }
  bool Next() override {
    at_ = at_ == kUnpositioned ? 0 : at_ + 1;
    return at_ < entries_.size();
  }
  util::errors::Result<void> Seek(const database::Key&) override {
    return util::errors::Error::New("unused");
  }
  util::errors::Result<Bytes> Value() override {
    if (at_ >= entries_.size()) return util::errors::Error::New("no entry");
    if (at_ == unreadable_) return util::errors::Error::New("unreadable value");
    const auto& value = entries_[at_].second;
    return Bytes(value.begin(), value.end());
  }

 private:
  static constexpr size_t kUnpositioned = static_cast<size_t>(-1);
  BucketPtr bucket_ = MakeBucket(Bytes{'b'});
  std::vector<std::pair<std::string, std::string>> entries_;
  size_t unreadable_;
  size_t at_ = kUnpositioned;
};

std::string text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

TEST(CursorFallbackTest, NextEntryIsNextThenEntryView) {
  listCursor cursor({{"a", "1"}, {"b", "22"}, {"c", "333"}}, 1);
  util::errors::Result<Cursor::EntryViews> views = Cursor::EntryViews();

  ASSERT_TRUE(cursor.NextEntry(views));
  ASSERT_TRUE(views.has_value());
  EXPECT_EQ(text(views->first), "a");
  EXPECT_EQ(text(views->second), "1");

  ASSERT_TRUE(cursor.NextEntry(views));
  ASSERT_FALSE(views.has_value());
  EXPECT_EQ(views.error().Message(), "unreadable value");

  ASSERT_TRUE(cursor.NextEntry(views));
  ASSERT_TRUE(views.has_value());
  EXPECT_EQ(text(views->first), "c");
  EXPECT_EQ(text(views->second), "333");

  const auto* last = views->first.data();
  EXPECT_FALSE(cursor.NextEntry(views));
  ASSERT_TRUE(views.has_value());
  EXPECT_EQ(views->first.data(), last);
}

}  // namespace
}  // namespace infrastructure::db::database
