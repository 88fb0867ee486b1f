#pragma once

// The node's two diagnostics: an HTTP endpoint with the profiler's pages
// (only with --profile), and a heap tracker that always runs and writes a
// heap profile into "dumps" whenever the heap grows past a limit.
//
// The endpoint listens on 127.0.0.1 only: its pages show the heap and the
// command line, which no other machine should read. The command line shows
// "***" for the values of secret options.
//
// Heap samples come from tcmalloc and need TCMALLOC_SAMPLE_PARAMETER (for
// example 524288) in the environment when the program starts; without it the
// heap page says that it has no data. Sanitizer builds have neither tcmalloc
// nor the CPU profiler, and their pages answer 501.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "infrastructure/logger/logger.h"
#include "util/errors/errors.h"
#include "util/mstime/duration.h"
#include "util/mstime/mstime.h"

namespace util::profiling {

// The heap size above which a dump is written: 7 GiB.
inline constexpr std::uint64_t kHeapLimit = 7516192768ULL;
inline constexpr util::mstime::Duration kHeapCheckInterval = std::chrono::seconds(10);
// The longest CPU profile the endpoint records.
inline constexpr int kMaxCPUProfileSeconds = 60;

// Spawns "profiling.Start", which serves the profiler on 127.0.0.1:`port`
// until the server fails; a failure (a taken port, a port that is no number)
// is one ERR line of `log` and ends only that task. `log` must live for the
// process.
void Start(const std::string& port, infrastructure::logger::Logger& log);

// Spawns "profiling.TrackHeap", which runs TrackHeapWith with the defaults
// for `appDir`.
void TrackHeap(const std::string& appDir, infrastructure::logger::Logger& log);

struct HeapTrackerOptions {
  std::string appDir;
  std::uint64_t limit = kHeapLimit;
  // Waits one check interval; false ends the tracker (only tests end it).
  std::function<bool(util::mstime::Duration)> wait;
  // The bytes of allocated heap objects.
  std::function<std::uint64_t()> heapBytes;
  // The dump's file name; heapDumpFileName of the process start when empty.
  std::string fileName;
};

// The heap tracker on the caller's task: creates appDir/dumps (0700; a
// failure is the ERR line "Could not create heap dumps folder at %s" and the
// end), then after every interval compares the heap with the limit and,
// above it, writes the heap profile into the dump file (replacing the last).
// A dump that fails is logged and tried again at the next check. Missing
// functions of `options` take the real ones.
void TrackHeapWith(HeapTrackerOptions options, infrastructure::logger::Logger& log);

// "heap-%s.pprof" with `start` as month-day-year, "T", hour.minute.second
// in local time ("heap-03-15-2024T14.05.09.pprof").
std::string HeapDumpFileName(util::mstime::Time start);

// The dump name of this process, fixed when the program started.
const std::string& ProcessHeapDumpFileName();

// The bytes of allocated heap objects as the allocator counts them.
std::uint64_t HeapBytes();

// The heap profile in the pprof format, gzip-compressed: the allocator's
// sampled stacks with their objects and bytes, or, without samples, one
// sample of the heap's total bytes.
util::errors::Result<std::string> HeapProfile();

// `args` with the values of --password, -p, --private-key and --proxypass
// replaced by "***", in the "--x=v" and "--x v" forms alike, and in the
// joined short form "-pv".
std::vector<std::string> MaskCommandLine(const std::vector<std::string>& args);

}  // namespace util::profiling
