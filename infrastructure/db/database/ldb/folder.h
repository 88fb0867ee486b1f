#pragma once

// Private to the LevelDB adapter's sources: what a LevelDB folder on disk
// holds, read before the store opens it, so that damage is found while
// nothing has been written yet, and the few file operations of a repair.
//
// LevelDB's open changes the folder as it recovers: it replays the logs into
// new tables (creating them over any file of the same number), deletes the
// logs it replayed and every table its state does not list. On a healthy
// folder that is routine housekeeping (the empty table of a log of empty
// batches, the outputs of a compaction a stop interrupted). On a folder whose
// MANIFEST lost its last records it destroys the only copy of stored data.
// The two are told apart here, by the data: a table the state does not list
// is LevelDB's leftover when every entry of it is also in the tables the
// state lists or in the logs the open replays, at the same or a newer
// sequence number; otherwise it holds data nothing else holds. Only a table
// numbered at or above the state's next file number can be such a table:
// one below it is a compaction input the state's records already replaced.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/errors/errors.h"

namespace infrastructure::db::database::ldb {

// A log whose records stop making sense part way: everything from the first
// bad record on, and every later log, is to be dropped, so that what is kept
// is the history up to a point, never one with a hole in it.
struct LogDamage {
  std::string log;                     // the damaged log's file name
  std::uint64_t goodBytes = 0;         // the length of its intact beginning
  std::string what;                    // what is wrong at that point
  std::vector<std::string> laterLogs;  // file names of the later logs
};

struct FolderReport {
  // Why the folder cannot be opened as it is without losing data; the open
  // then goes straight to the repair. Empty when the folder is new, healthy,
  // or damaged in a way LevelDB's own open reports before writing anything
  // (a missing table, an unreadable CURRENT).
  std::optional<std::string> damage;
  // A damaged log the open would replay, when that is the only damage.
  std::optional<LogDamage> logDamage;
  // Files the MANIFEST's state no longer needs (tables of compactions it
  // installed, logs already flushed, outputs a stop interrupted), which
  // LevelDB deletes at open. LevelDB's repair would read them as live and
  // bring back keys deleted since, so they go before a repair.
  std::vector<std::string> leftovers;
};

// Reads the folder's CURRENT, MANIFEST, unlisted tables and the logs the
// open would replay. Never writes.
FolderReport InspectFolder(const std::string& path);

// The first damaged log of the folder, taking every log in number order:
// for a repair, which reads every log whatever the MANIFEST says.
std::optional<LogDamage> FindLogDamageInAllLogs(const std::string& path);

// Cuts the damaged log to its intact beginning and removes the later logs.
util::errors::Result<void> CutLogs(const std::string& path, const LogDamage& damage);

// Removes the named files of the folder.
util::errors::Result<void> RemoveLeftovers(const std::string& path,
                                           const std::vector<std::string>& names);

// Keeps the folder's database files in a new folder under `path`/lost, tables
// as hard links where the file system allows (they are never changed, only
// deleted), the rest copied. Gives the new folder's path.
util::errors::Result<std::string> KeepCopy(const std::string& path);

// Whether the folder holds LevelDB files but no CURRENT file.
bool LacksCurrentFile(const std::string& path);

}  // namespace infrastructure::db::database::ldb
