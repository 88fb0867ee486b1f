#include "infrastructure/db/database/ldb/folder.h"

#include <leveldb/comparator.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/table.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>

namespace infrastructure::db::database::ldb {

namespace {

namespace fs = std::filesystem;
using util::errors::Error;
using util::errors::Result;

// ---- CRC-32C (Castagnoli), as LevelDB's log records carry it ----

const std::array<std::uint32_t, 256>& crcTable() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0x82f63b78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

std::uint32_t crc32c(std::uint32_t crc, const char* data, size_t n) {
  const auto& table = crcTable();
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc = table[(crc ^ static_cast<std::uint8_t>(data[i])) & 0xff] ^ (crc >> 8);
  }
  return ~crc;
}

// LevelDB stores a rotated and offset checksum, so that a checksum of data
// that itself holds checksums does not come out trivially.
std::uint32_t unmask(std::uint32_t masked) {
  const std::uint32_t rot = masked - 0xa282ead8u;
  return (rot >> 17) | (rot << 15);
}

std::uint32_t fixed32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;  // little-endian hosts only, as LevelDB's own files
}

std::uint64_t fixed64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// ---- Varints and length-prefixed strings ----

struct reader {
  std::string_view in;
  bool ok = true;

  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift <= 63; shift += 7) {
      if (in.empty()) break;
      const auto byte = static_cast<std::uint8_t>(in.front());
      in.remove_prefix(1);
      v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return v;
    }
    ok = false;
    return 0;
  }
  std::string_view bytes() {
    const std::uint64_t n = varint();
    if (!ok || n > in.size()) {
      ok = false;
      return {};
    }
    std::string_view out = in.substr(0, static_cast<size_t>(n));
    in.remove_prefix(static_cast<size_t>(n));
    return out;
  }
};

// ---- The log format (MANIFEST and write-ahead logs) ----
//
// A log is a sequence of 32 KiB blocks. A block holds physical records, each
// a 7-byte header (masked CRC-32C of the type byte and payload, 4 bytes; the
// payload's length, 2 bytes; the type, 1 byte) and its payload; fewer than 7
// bytes left at a block's end are zero padding. A logical record is one FULL
// record or a FIRST, any MIDDLE and a LAST record.

constexpr size_t kBlockSize = 32768;
constexpr size_t kHeaderSize = 7;
enum : std::uint8_t {
  kZeroType = 0,
  kFullType = 1,
  kFirstType = 2,
  kMiddleType = 3,
  kLastType = 4
};

struct logScan {
  // The end of the last complete logical record.
  std::uint64_t goodBytes = 0;
  // What is wrong right after goodBytes, when something is. A record cut
  // short by the end of the file, or zeros up to it, is how a log ends when
  // its writer stopped, and is no damage.
  std::optional<std::string> damage;
  bool unreadable = false;
};

bool zerosToTheEnd(std::ifstream& in) {
  std::array<char, 4096> buf{};
  while (in.read(buf.data(), buf.size()) || in.gcount() > 0) {
    const auto n = static_cast<size_t>(in.gcount());
    if (std::any_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n),
                    [](char c) { return c != 0; }))
      return false;
    if (n < buf.size()) break;
  }
  return true;
}

logScan scanLog(const std::string& file, const std::function<void(std::string_view)>& onRecord) {
  logScan scan;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    scan.unreadable = true;
    scan.damage = "cannot be read";
    return scan;
  }
  std::string block(kBlockSize, '\0');
  std::string record;
  bool inFragment = false;
  std::uint64_t offset = 0;
  const auto fail = [&](const char* what) { scan.damage = what; };
  while (!scan.damage) {
    in.read(block.data(), static_cast<std::streamsize>(kBlockSize));
    const auto length = static_cast<size_t>(in.gcount());
    if (length == 0) break;
    const bool last = length < kBlockSize;
    size_t pos = 0;
    while (pos + kHeaderSize <= length) {
      const char* header = block.data() + pos;
      const std::uint32_t crc = fixed32(header);
      const size_t payloadSize = static_cast<std::uint8_t>(header[4]) |
                                 (static_cast<size_t>(static_cast<std::uint8_t>(header[5])) << 8);
      const auto type = static_cast<std::uint8_t>(header[6]);
      if (type == kZeroType && payloadSize == 0 && crc == 0) {
        // Zeros where a record should be: the end of the log when only zeros
        // follow.
        const bool restIsZero = std::all_of(block.begin() + static_cast<std::ptrdiff_t>(pos),
                                            block.begin() + static_cast<std::ptrdiff_t>(length),
                                            [](char c) { return c == 0; }) &&
                                (last || zerosToTheEnd(in));
        if (!restIsZero) fail("zeros where a record should be");
        return scan;
      }
      if (pos + kHeaderSize + payloadSize > length) {
        if (last) return scan;  // the writer stopped in the middle of it
        fail("a record longer than its block");
        break;
      }
      const char* payload = header + kHeaderSize;
      const char typeByte = static_cast<char>(type);
      if (crc32c(crc32c(0, &typeByte, 1), payload, payloadSize) != unmask(crc)) {
        fail("a record whose checksum does not match");
        break;
      }
      const std::string_view bytes(payload, payloadSize);
      const std::uint64_t end = offset + pos + kHeaderSize + payloadSize;
      switch (type) {
        case kFullType:
          if (inFragment) fail("a record that ends without its last part");
          if (scan.damage) break;
          onRecord(bytes);
          scan.goodBytes = end;
          break;
        case kFirstType:
          if (inFragment) fail("a record that ends without its last part");
          record.assign(bytes);
          inFragment = true;
          break;
        case kMiddleType:
        case kLastType:
          if (!inFragment) {
            fail("a part of a record without its start");
            break;
          }
          record.append(bytes);
          if (type == kLastType) {
            onRecord(record);
            inFragment = false;
            scan.goodBytes = end;
          }
          break;
        default:
          fail("a record of an unknown type");
      }
      if (scan.damage) break;
      pos += kHeaderSize + payloadSize;
    }
    if (last) break;
    offset += length;
  }
  return scan;
}

// ---- File names ----

enum class fileKind { kOther, kTable, kLog };

struct dbFile {
  fileKind kind = fileKind::kOther;
  std::uint64_t number = 0;
  std::string name;
};

dbFile parseName(const std::string& name) {
  dbFile f;
  f.name = name;
  const size_t dot = name.find('.');
  if (dot == 0 || dot == std::string::npos) return f;
  std::uint64_t number = 0;
  for (size_t i = 0; i < dot; ++i) {
    if (name[i] < '0' || name[i] > '9' || number > (UINT64_MAX - 9) / 10) return f;
    number = number * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  const std::string ext = name.substr(dot);
  f.number = number;
  if (ext == ".ldb" || ext == ".sst") f.kind = fileKind::kTable;
  if (ext == ".log") f.kind = fileKind::kLog;
  return f;
}

std::vector<dbFile> listFiles(const std::string& path) {
  std::vector<dbFile> files;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    dbFile f = parseName(it->path().filename().string());
    if (f.kind != fileKind::kOther) files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(),
            [](const dbFile& a, const dbFile& b) { return a.number < b.number; });
  return files;
}

// ---- The MANIFEST: the state LevelDB recovers ----

struct tableRange {
  std::string smallest;  // internal keys
  std::string largest;
};

struct manifestState {
  std::map<std::uint64_t, tableRange> tables;  // the listed tables by number
  std::optional<std::uint64_t> logNumber;
  std::uint64_t prevLogNumber = 0;
  std::optional<std::uint64_t> nextFile;
};

// Applies one version edit: a sequence of tagged fields.
bool applyEdit(std::string_view edit, manifestState& state) {
  reader r{edit};
  while (r.ok && !r.in.empty()) {
    switch (r.varint()) {
      case 1:  // comparator name
        r.bytes();
        break;
      case 2:
        state.logNumber = r.varint();
        break;
      case 3:
        state.nextFile = r.varint();
        break;
      case 4:  // last sequence
        r.varint();
        break;
      case 5:  // compaction pointer: level, internal key
        r.varint();
        r.bytes();
        break;
      case 6: {  // deleted file: level, number
        r.varint();
        state.tables.erase(r.varint());
        break;
      }
      case 7: {  // new file: level, number, size, smallest, largest
        r.varint();
        const std::uint64_t number = r.varint();
        r.varint();
        tableRange range;
        range.smallest = std::string(r.bytes());
        range.largest = std::string(r.bytes());
        state.tables[number] = std::move(range);
        break;
      }
      case 9:
        state.prevLogNumber = r.varint();
        break;
      default:
        return false;
    }
  }
  return r.ok;
}

// ---- Tables, read with their internal keys ----

// Orders internal keys (user key, then 8 bytes of sequence number and type)
// as LevelDB does: by user key, then newest first.
class internalKeyOrder final : public leveldb::Comparator {
 public:
  int Compare(const leveldb::Slice& a, const leveldb::Slice& b) const override {
    if (a.size() < 8 || b.size() < 8) return a.compare(b);
    const leveldb::Slice ua(a.data(), a.size() - 8);
    const leveldb::Slice ub(b.data(), b.size() - 8);
    const int r = ua.compare(ub);
    if (r != 0) return r;
    const std::uint64_t ta = fixed64(a.data() + a.size() - 8);
    const std::uint64_t tb = fixed64(b.data() + b.size() - 8);
    return ta > tb ? -1 : (ta < tb ? 1 : 0);
  }
  const char* Name() const override { return "leveldb.InternalKeyComparator"; }
  void FindShortestSeparator(std::string*, const leveldb::Slice&) const override {}
  void FindShortSuccessor(std::string*) const override {}
};

const internalKeyOrder& order() {
  static const internalKeyOrder instance;
  return instance;
}

struct openTable {
  std::unique_ptr<leveldb::RandomAccessFile> file;
  std::unique_ptr<leveldb::Table> table;
};

// A table whose footer is in place (LevelDB writes it last); an error for a
// file cut short, which is what an output a stop interrupted looks like.
Result<openTable> openTableFile(const std::string& file) {
  leveldb::Env* env = leveldb::Env::Default();
  openTable t;
  std::uint64_t size = 0;
  leveldb::Status s = env->GetFileSize(file, &size);
  leveldb::RandomAccessFile* raw = nullptr;
  if (s.ok()) s = env->NewRandomAccessFile(file, &raw);
  t.file.reset(raw);
  leveldb::Options opts;
  opts.comparator = &order();
  opts.paranoid_checks = true;
  leveldb::Table* table = nullptr;
  if (s.ok()) s = leveldb::Table::Open(opts, t.file.get(), size, &table);
  t.table.reset(table);
  if (!s.ok()) return Error::New(s.ToString());
  return t;
}

leveldb::ReadOptions checkedReads() {
  leveldb::ReadOptions opts;
  opts.verify_checksums = true;
  opts.fill_cache = false;
  return opts;
}

// The newest sequence number of each user key of the table.
Result<std::map<std::string, std::uint64_t>> newestSequences(openTable& t) {
  std::map<std::string, std::uint64_t> newest;
  std::unique_ptr<leveldb::Iterator> it(t.table->NewIterator(checkedReads()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const leveldb::Slice key = it->key();
    if (key.size() < 8) return Error::New("a key shorter than its sequence number");
    const std::uint64_t sequence = fixed64(key.data() + key.size() - 8) >> 8;
    auto [at, fresh] = newest.try_emplace(std::string(key.data(), key.size() - 8), sequence);
    if (!fresh) at->second = std::max(at->second, sequence);
  }
  if (!it->status().ok()) return Error::New(it->status().ToString());
  return newest;
}

std::string_view userKey(const std::string& internalKey) {
  return std::string_view(internalKey)
      .substr(0, internalKey.size() >= 8 ? internalKey.size() - 8 : internalKey.size());
}

// The sequence numbers of a write batch's entries: the batch's own, then one
// more per entry. Format: sequence (8 bytes), count (4 bytes), then per
// entry a type byte (1 put, 0 delete), the key and, for a put, the value,
// each length-prefixed.
void batchEntries(std::string_view batch,
                  const std::function<void(std::string_view, std::uint64_t)>& onEntry) {
  if (batch.size() < 12) return;
  std::uint64_t sequence = fixed64(batch.data());
  reader r{batch.substr(12)};
  while (r.ok && !r.in.empty()) {
    const auto type = static_cast<std::uint8_t>(r.in.front());
    r.in.remove_prefix(1);
    const std::string_view key = r.bytes();
    if (type == 1) r.bytes();
    if (!r.ok || type > 1) return;
    onEntry(key, sequence++);
  }
}

std::string tableName(std::uint64_t number) { return util::errors::Sprintf("%06d.ldb", number); }

std::string join(const std::string& path, const std::string& name) {
  return (fs::path(path) / name).string();
}

std::optional<std::string> readManifest(const std::string& path, manifestState& state) {
  // A CURRENT file names one MANIFEST on one line; only so much of a larger
  // one is read.
  std::ifstream current(join(path, "CURRENT"), std::ios::binary);
  std::string name(256, '\0');
  current.read(name.data(), static_cast<std::streamsize>(name.size()));
  name.resize(static_cast<size_t>(current.gcount()));
  const size_t end = name.find('\n');
  if (end == std::string::npos) return std::nullopt;  // LevelDB's own open reports it
  name.resize(end);
  if (name.rfind("MANIFEST-", 0) != 0 || name.find('/') != std::string::npos) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(join(path, name), ec)) return std::nullopt;
  bool badEdit = false;
  const logScan scan = scanLog(join(path, name), [&](std::string_view edit) {
    if (!badEdit && !applyEdit(edit, state)) badEdit = true;
  });
  if (scan.damage) {
    return util::errors::Sprintf("the MANIFEST %s holds %s at byte %d", name, *scan.damage,
                                 scan.goodBytes);
  }
  if (badEdit) return util::errors::Sprintf("the MANIFEST %s holds a record it cannot read", name);
  if (!state.logNumber || !state.nextFile) {
    return util::errors::Sprintf("the MANIFEST %s describes no database state", name);
  }
  return std::nullopt;
}

}  // namespace

bool LacksCurrentFile(const std::string& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return false;
  if (fs::exists(join(path, "CURRENT"), ec) || ec) return false;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (parseName(name).kind != fileKind::kOther || name.rfind("MANIFEST-", 0) == 0) return true;
  }
  return false;
}

FolderReport InspectFolder(const std::string& path) {
  FolderReport report;
  std::error_code ec;
  if (!fs::exists(join(path, "CURRENT"), ec)) return report;
  manifestState state;
  if (auto damage = readManifest(path, state)) {
    report.damage = damage;
    return report;
  }
  if (!state.logNumber) return report;

  const std::vector<dbFile> files = listFiles(path);
  // The tables the state does not list. One numbered below the state's next
  // file number was handed out before the state's last record, so that
  // record knows of it: it is the input of a compaction that record
  // installed, left by a stop before LevelDB deleted it. Its data is stale
  // (keys deleted since may come back from it), and it is LevelDB's to
  // delete. A newer one is the output of an interrupted compaction or
  // memory flush, or a table the MANIFEST lost the record of; for those the
  // newest sequence number of each of their keys. An output cut short by
  // the stop, which holds nothing readable, is left to LevelDB too.
  std::map<std::string, std::uint64_t> unlistedKeys;
  std::vector<std::string> unlisted;
  for (const dbFile& f : files) {
    if (f.kind != fileKind::kTable || state.tables.count(f.number) != 0) continue;
    if (f.number < *state.nextFile) {
      report.leftovers.push_back(f.name);
      continue;
    }
    auto table = openTableFile(join(path, f.name));
    if (!table.has_value()) {
      report.leftovers.push_back(f.name);
      continue;
    }
    auto keys = newestSequences(*table);
    if (!keys.has_value()) {
      report.damage = util::errors::Sprintf(
          "table file %s, which its MANIFEST does not list, is "
          "damaged: %s",
          f.name, keys.error().Message());
      return report;
    }
    unlisted.push_back(f.name);
    for (const auto& [key, sequence] : *keys) {
      auto [at, fresh] = unlistedKeys.try_emplace(key, sequence);
      if (!fresh) at->second = std::max(at->second, sequence);
    }
  }

  // The logs the open replays, oldest first; what they hold counts up to
  // their first damage only, as that is all the open keeps.
  std::vector<std::string> logs;
  for (const dbFile& f : files) {
    if (f.kind != fileKind::kLog) continue;
    if (f.number >= *state.logNumber || f.number == state.prevLogNumber) {
      logs.push_back(f.name);
    } else {
      report.leftovers.push_back(f.name);  // flushed into a table already
    }
  }
  std::map<std::string, std::uint64_t> loggedKeys;
  for (size_t i = 0; i < logs.size(); ++i) {
    const logScan scan = scanLog(join(path, logs[i]), [&](std::string_view batch) {
      if (unlistedKeys.empty()) return;
      batchEntries(batch, [&](std::string_view key, std::uint64_t sequence) {
        const std::string k(key);
        if (unlistedKeys.count(k) == 0) return;
        auto [at, fresh] = loggedKeys.try_emplace(k, sequence);
        if (!fresh) at->second = std::max(at->second, sequence);
      });
    });
    if (scan.damage) {
      LogDamage damage;
      damage.log = logs[i];
      damage.goodBytes = scan.goodBytes;
      damage.what = *scan.damage;
      damage.laterLogs.assign(logs.begin() + static_cast<std::ptrdiff_t>(i) + 1, logs.end());
      report.logDamage = std::move(damage);
      break;
    }
  }

  // Every key of an unlisted table must be somewhere the open keeps, at the
  // same or a newer sequence number.
  std::map<std::uint64_t, openTable> listedOpen;
  for (const auto& [key, sequence] : unlistedKeys) {
    auto logged = loggedKeys.find(key);
    if (logged != loggedKeys.end() && logged->second >= sequence) continue;
    bool covered = false;
    std::string target = key;
    target.append(8, '\0');
    const std::uint64_t seekTrailer = (((std::uint64_t{1} << 56) - 1) << 8) | 1;
    std::memcpy(target.data() + key.size(), &seekTrailer, 8);
    for (const auto& [number, range] : state.tables) {
      if (key < userKey(range.smallest) || key > userKey(range.largest)) continue;
      auto at = listedOpen.find(number);
      if (at == listedOpen.end()) {
        auto table = openTableFile(join(path, tableName(number)));
        if (!table.has_value()) {
          table = openTableFile(join(path, util::errors::Sprintf("%06d.sst", number)));
        }
        if (!table.has_value()) break;  // LevelDB's open reports a missing table
        at = listedOpen.emplace(number, std::move(table).value()).first;
      }
      std::unique_ptr<leveldb::Iterator> it(at->second.table->NewIterator(checkedReads()));
      it->Seek(target);
      if (it->Valid() && it->key().size() >= 8 &&
          std::string_view(it->key().data(), it->key().size() - 8) == key &&
          (fixed64(it->key().data() + it->key().size() - 8) >> 8) >= sequence) {
        covered = true;
        break;
      }
    }
    if (!covered) {
      // What the tables hold besides the uncovered key is covered or not
      // is not worth telling apart: the repair merges by sequence number.
      std::string names;
      for (const auto& name : unlisted) names += (names.empty() ? "" : ", ") + name;
      report.damage = util::errors::Sprintf(
          "the folder holds data its MANIFEST does not know of, in table files %s", names);
      report.logDamage.reset();
      return report;
    }
  }
  // Every newer unlisted table is covered: LevelDB's leftovers too.
  report.leftovers.insert(report.leftovers.end(), unlisted.begin(), unlisted.end());
  return report;
}

std::optional<LogDamage> FindLogDamageInAllLogs(const std::string& path) {
  std::vector<std::string> logs;
  for (const dbFile& f : listFiles(path)) {
    if (f.kind == fileKind::kLog) logs.push_back(f.name);
  }
  for (size_t i = 0; i < logs.size(); ++i) {
    const logScan scan = scanLog(join(path, logs[i]), [](std::string_view) {});
    if (!scan.damage) continue;
    LogDamage damage;
    damage.log = logs[i];
    damage.goodBytes = scan.goodBytes;
    damage.what = *scan.damage;
    damage.laterLogs.assign(logs.begin() + static_cast<std::ptrdiff_t>(i) + 1, logs.end());
    return damage;
  }
  return std::nullopt;
}

Result<void> CutLogs(const std::string& path, const LogDamage& damage) {
  std::error_code ec;
  fs::resize_file(join(path, damage.log), damage.goodBytes, ec);
  if (ec) {
    return Error::New(
        util::errors::Sprintf("cannot cut log %s short: %s", damage.log, ec.message()));
  }
  for (const std::string& later : damage.laterLogs) {
    fs::remove(join(path, later), ec);
    if (ec) {
      return Error::New(util::errors::Sprintf("cannot remove log %s: %s", later, ec.message()));
    }
  }
  return util::errors::Ok();
}

Result<void> RemoveLeftovers(const std::string& path, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    std::error_code ec;
    fs::remove(join(path, name), ec);
    if (ec) return Error::New(util::errors::Sprintf("cannot remove %s: %s", name, ec.message()));
  }
  return util::errors::Ok();
}

Result<std::string> KeepCopy(const std::string& path) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::error_code ec;
  std::string copy;
  for (int attempt = 0; copy.empty(); ++attempt) {
    const std::string candidate =
        join(join(path, "lost"), util::errors::Sprintf("before-repair-%d-%d", ms, attempt));
    if (!fs::exists(candidate, ec)) copy = candidate;
  }
  fs::create_directories(copy, ec);
  if (ec) {
    return Error::New(util::errors::Sprintf("cannot make folder %s: %s", copy, ec.message()));
  }
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    const dbFile f = parseName(name);
    if (f.kind == fileKind::kOther && name != "CURRENT" && name.rfind("MANIFEST-", 0) != 0)
      continue;
    const fs::path to = fs::path(copy) / name;
    std::error_code linkError;
    if (f.kind == fileKind::kTable) fs::create_hard_link(it->path(), to, linkError);
    if (f.kind != fileKind::kTable || linkError) {
      std::error_code copyError;
      fs::copy_file(it->path(), to, copyError);
      if (copyError) {
        return Error::New(
            util::errors::Sprintf("cannot copy %s into %s: %s", name, copy, copyError.message()));
      }
    }
  }
  if (ec) return Error::New(util::errors::Sprintf("cannot list %s: %s", path, ec.message()));
  return copy;
}

}  // namespace infrastructure::db::database::ldb
