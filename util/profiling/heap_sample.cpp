/*
 * Reads the allocator's heap sample line by line. The small readers each take a view by reference
 * and move it past what they have read, so they can be chained with && and a line is given up at
 * its first mismatch. ParseHeapSample reads stacks until the line that opens the mappings, and
 * only mappings after it.
 */
#include "util/profiling/heap_sample.h"

#include <charconv>

namespace util::profiling {

namespace {

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Reads a number in `base` from the front of `s`, moving past it.
bool number(std::string_view& s, std::uint64_t& out, int base = 10) {
  // from_chars accepts neither leading blanks nor a "0x" prefix, so both are removed first. They
  // stay removed when the number then fails to parse.
  s = trimLeft(s);
  if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
  }
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  // A number too large for 64 bits fails as well, and out then keeps its earlier value.
  if (ec != std::errc() || end == s.data()) return false;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return true;
}

bool literal(std::string_view& s, std::string_view what) {
  s = trimLeft(s);
  if (s.substr(0, what.size()) != what) return false;
  s.remove_prefix(what.size());
  return true;
}

// "<objects>: <bytes> [<objects>: <bytes>] @" and what follows.
bool counts(std::string_view& s, std::uint64_t& objects, std::uint64_t& bytes) {
  // The second pair must be there for the line to fit, but its numbers are dropped. "2: 3072 [ 2:
  // 3072] @ 0x1010" gives 2 and 3072 and leaves the address in s.
  std::uint64_t ignored = 0;
  return number(s, objects) && literal(s, ":") && number(s, bytes) && literal(s, "[") &&
         number(s, ignored) && literal(s, ":") && number(s, ignored) && literal(s, "]") &&
         literal(s, "@");
}

bool mappingLine(std::string_view s, HeapSample::mapping& m) {
  if (!number(s, m.start, 16) || !literal(s, "-") || !number(s, m.limit, 16)) return false;
  s = trimLeft(s);
  const auto perms = s.find(' ');
  if (perms == std::string_view::npos) return false;
  s.remove_prefix(perms);
  if (!number(s, m.offset, 16)) return false;
  // Device and inode, then the file (which may hold blanks).
  for (int field = 0; field < 2; ++field) {
    s = trimLeft(s);
    const auto end = s.find(' ');
    // A blank must follow the inode too, so a line that ends right at its inode is refused.
    if (end == std::string_view::npos) return false;
    s.remove_prefix(end);
  }
  m.file = std::string(trimLeft(s));
  // Empty and backward ranges are refused. By then m is already filled, so the caller must drop it
  // on false.
  return m.limit > m.start;
}

}  // namespace

HeapSample ParseHeapSample(std::string_view text) {
  HeapSample out;
  bool inMaps = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // At least one character goes in each round, so the loop ends, also when the last line has no
    // newline.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "MAPPED_LIBRARIES:") {
      inMaps = true;
      continue;
    }
    if (inMaps) {
      HeapSample::mapping m;
      if (mappingLine(line, m)) out.mappings.push_back(std::move(m));
      continue;
    }
    std::string_view rest = line;
    if (literal(rest, "heap profile:")) {
      std::uint64_t objects = 0, bytes = 0;
      if (counts(rest, objects, bytes)) {
        // The period is the number after the slash, as in "heap_v2/524288"; without one,
        // samplingPeriod stays 0.
        const auto slash = rest.find('/');
        if (slash != std::string_view::npos) {
          std::string_view period = rest.substr(slash + 1);
          std::uint64_t value = 0;
          if (number(period, value)) out.samplingPeriod = value;
        }
      }
      continue;
    }
    HeapSample::stack s;
    // Addresses are read up to the first text that is not a hexadecimal number, so a line with
    // good counts and no readable address still gives a stack, with an empty address list.
    if (!counts(rest, s.objects, s.bytes)) continue;
    std::uint64_t address = 0;
    while (number(rest, address, 16)) s.addresses.push_back(address);
    out.stacks.push_back(std::move(s));
  }
  return out;
}

}  // namespace util::profiling
