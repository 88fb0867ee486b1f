/*
 * Measures the heap and turns the allocator's sample into a gzip-compressed pprof profile.
 * HeapProfile joins the steps: it takes the raw sample text, has it parsed, and passes the result
 * with the heap's size and the current time to HeapProfileFromSample, which fills the protobuf
 * message and compresses it. That function reads neither the allocator nor the clock, so the same
 * input describes the same profile. Builds without gperftools measure the heap through glibc
 * instead.
 */
#include <malloc.h>
#include <zlib.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "profile.pb.h"
#include "util/profiling/heap_sample.h"
#include "util/profiling/profiling.h"

#if QEL_HAVE_GPERFTOOLS
#include <gperftools/malloc_extension.h>
#endif

namespace util::profiling {

using util::errors::Error;
using util::errors::Result;

namespace {

// Texts of the profile go into its string table once each.
class stringTable {
 public:
  // Position 0 is taken before any other text is added, so later texts get positions from 1 up.
  explicit stringTable(perftools::profiles::Profile& p) : p_(p) { index(""); }
  std::int64_t index(const std::string& s) {
    // The size is read before the insertion, so a new text gets the position it is about to take
    // in the table: with three texts stored, the next one gets 3. This holds only while every text
    // is added through this class.
    auto [it, added] = ids_.emplace(s, static_cast<std::int64_t>(ids_.size()));
    if (added) p_.add_string_table(s);
    return it->second;
  }

 private:
  perftools::profiles::Profile& p_;
  std::map<std::string, std::int64_t> ids_;
};

Result<std::string> gzip(const std::string& raw) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error::New("cannot start the gzip compression");
  }
  // The bound depends on the settings given to deflateInit2, so it is asked for after that call. A
  // buffer of this size lets a single deflate call with Z_FINISH write the whole stream.
  std::string out(deflateBound(&z, static_cast<uLong>(raw.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t written = out.size() - z.avail_out;
  deflateEnd(&z);
  // Anything but Z_STREAM_END means that the stream is incomplete, even when zlib reports no
  // error.
  if (rc != Z_STREAM_END) return Error::Newf("gzip compression failed (%d)", rc);
  out.resize(written);
  return out;
}

}  // namespace

std::uint64_t HeapBytes() {
#if QEL_HAVE_GPERFTOOLS
  std::size_t bytes = 0;
  if (MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &bytes)) {
    return bytes;
  }
#endif
  // glibc counts blocks it gets straight from mmap, as it does for large requests, in hblkhd and
  // not in uordblks, so both are needed for the total.
  const struct mallinfo2 info = mallinfo2();
  return static_cast<std::uint64_t>(info.uordblks) + static_cast<std::uint64_t>(info.hblkhd);
}

std::string RawHeapSample() {
#if QEL_HAVE_GPERFTOOLS
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  return sample;
#else
  return "";
#endif
}

Result<std::string> HeapProfileFromSample(const HeapSample& sample, std::uint64_t totalBytes,
                                          std::int64_t timeNanos) {
  perftools::profiles::Profile p;
  stringTable strings(p);
  // The order of the sample types fixes the order of the values in each sample below: objects
  // first, then bytes.
  auto* objects = p.add_sample_type();
  objects->set_type(strings.index("inuse_objects"));
  objects->set_unit(strings.index("count"));
  auto* space = p.add_sample_type();
  space->set_type(strings.index("inuse_space"));
  space->set_unit(strings.index("bytes"));
  p.set_default_sample_type(1);
  p.set_time_nanos(timeNanos);
  auto* period = p.mutable_period_type();
  period->set_type(strings.index("space"));
  period->set_unit(strings.index("bytes"));
  p.set_period(static_cast<std::int64_t>(sample.samplingPeriod));

  for (std::size_t i = 0; i < sample.mappings.size(); ++i) {
    const auto& m = sample.mappings[i];
    auto* mapping = p.add_mapping();
    // Ids start at 1 because pprof uses mapping id 0 for an address without a known mapping.
    mapping->set_id(i + 1);
    mapping->set_memory_start(m.start);
    mapping->set_memory_limit(m.limit);
    mapping->set_file_offset(m.offset);
    mapping->set_filename(strings.index(m.file));
  }
  auto mappingOf = [&](std::uint64_t address) -> std::uint64_t {
    for (std::size_t i = 0; i < sample.mappings.size(); ++i) {
      // The limit is exclusive: with mappings 0x1000-0x2000 and 0x2000-0x3000, address 0x2000
      // belongs to the second.
      if (address >= sample.mappings[i].start && address < sample.mappings[i].limit) return i + 1;
    }
    return 0;
  };
  std::map<std::uint64_t, std::uint64_t> locations;  // address to location id
  for (const auto& s : sample.stacks) {
    auto* out = p.add_sample();
    for (std::uint64_t address : s.addresses) {
      // A new address gets the next id from 1 up, and a repeated one keeps its id. The stack
      // 0x1010 0x2020 0x1010 thus gives the ids 1, 2, 1 and only two locations.
      auto [it, added] = locations.emplace(address, locations.size() + 1);
      if (added) {
        auto* loc = p.add_location();
        loc->set_id(it->second);
        loc->set_address(address);
        loc->set_mapping_id(mappingOf(address));
      }
      out->add_location_id(it->second);
    }
    out->add_value(static_cast<std::int64_t>(s.objects));
    out->add_value(static_cast<std::int64_t>(s.bytes));
  }
  if (sample.stacks.empty()) {
    // No sampled stacks: the heap's total stands alone, so a dump still
    // says how big the heap was.
    auto* out = p.add_sample();
    // The number of objects is not known here, but a sample needs one value for each sample type.
    out->add_value(0);
    out->add_value(static_cast<std::int64_t>(totalBytes));
  }
  std::string raw;
  if (!p.SerializeToString(&raw)) return Error::New("cannot encode the heap profile");
  return gzip(raw);
}

Result<std::string> HeapProfile() {
  const HeapSample sample = ParseHeapSample(RawHeapSample());
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The heap's size is read after the sample was taken, and it enters the profile only when the
  // sample has no stacks.
  return HeapProfileFromSample(sample, HeapBytes(),
                               std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace util::profiling
