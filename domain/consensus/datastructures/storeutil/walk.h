#pragma once

// The one way to walk a cursor or an iterator over one: visit every entry,
// close on every way out, and give the first error. A read error of the
// database ends a walk early, and the cursor reports it from Close (and from
// Key and Value), never as a plain end: a walk that ignored Close would take
// a damaged bucket for a shorter one. So a caller that clears a recovery flag
// or deletes a record after a walk does so only when this gave no error.

#include <optional>
#include <type_traits>
#include <utility>

#include "infrastructure/db/database/errors.h"
#include "util/errors/errors.h"

namespace domain::consensus::datastructures::storeutil {

// Where a walk begins: at the first entry, or with Next, which moves past
// the entry a Seek stood on (and to the first one on a fresh cursor).
enum class WalkStart { kFirst, kNext };

// Walks `cursor`, calling `visit(cursor)` on each entry until one fails, then
// closes it. The first error wins: visit's, else the close's. A visitor that
// gives Result<bool> also ends the walk, without an error, by giving false.
// Works on anything with First, Next and Close of the database cursor's
// shape (key-value cursors, consensus cursors, UTXO set and block iterators).
template <typename CursorT, typename Visit>
util::errors::Result<void> WalkThenClose(CursorT& cursor, Visit&& visit,
                                         WalkStart start = WalkStart::kFirst) {
  util::errors::Result<void> walk = util::errors::Ok();
  for (bool ok = start == WalkStart::kFirst ? cursor.First() : cursor.Next(); ok;
       ok = cursor.Next()) {
    auto step = visit(cursor);
    if constexpr (std::is_same_v<decltype(step), util::errors::Result<bool>>) {
      if (!step.has_value()) {
        walk = step.error();
        break;
      }
      if (!*step) break;
    } else {
      if (!step.has_value()) {
        walk = std::move(step);
        break;
      }
    }
  }
  util::errors::Result<void> closed = cursor.Close();
  if (!walk.has_value()) return walk;
  return closed;
}

// After a database cursor's First or Next gave false: the read error that
// ended the walk, or nothing when the bucket was simply exhausted. For the
// iterators built on a cursor, which hand the error out through their Get.
template <typename DBCursorT>
std::optional<util::errors::Error> ReadErrorAfterWalk(DBCursorT& cursor) {
  auto key = cursor.Key();
  if (key.has_value() || infrastructure::db::database::IsNotFoundError(key.error())) {
    return std::nullopt;
  }
  return key.error();
}

}  // namespace domain::consensus::datastructures::storeutil
