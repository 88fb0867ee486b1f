#pragma once

// The allocator's heap sample and its conversion into the pprof format.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace util::profiling {

// A heap sample in the allocator's text form:
//
//   heap profile:   <objects>: <bytes> [ <objects>: <bytes>] @ heap_v2/<period>
//   <objects>: <bytes> [<objects>: <bytes>] @ 0x<address> 0x<address> ...
//   ...
//   MAPPED_LIBRARIES:
//   <start>-<end> <perms> <offset> <dev> <inode> <file>     (as /proc/self/maps)
//
// The first pair of each line counts what is in use.
struct HeapSample {
  struct stack {
    std::uint64_t objects = 0;
    std::uint64_t bytes = 0;
    std::vector<std::uint64_t> addresses;
  };
  struct mapping {
    std::uint64_t start = 0;
    std::uint64_t limit = 0;
    std::uint64_t offset = 0;
    std::string file;
  };
  std::uint64_t samplingPeriod = 0;
  std::vector<stack> stacks;
  std::vector<mapping> mappings;
};

// Reads the text form; lines that do not fit it (warnings of a sample
// without data, anything damaged) are skipped.
HeapSample ParseHeapSample(std::string_view text);

// The allocator's sample text; empty without tcmalloc.
std::string RawHeapSample();

// `sample` as a gzip-compressed pprof profile; with no stacks, one sample of
// `totalBytes`.
util::errors::Result<std::string> HeapProfileFromSample(const HeapSample& sample,
                                                        std::uint64_t totalBytes,
                                                        std::int64_t timeNanos);

}  // namespace util::profiling
