#pragma once

// Measuring the node's store against raw LevelDB in turns inside one
// benchmark. On a shared machine the same raw write can take 570 ms in one
// run and 1 s in the next, so figures taken minutes apart by separate
// benchmarks show no ratio; taken in turns, each iteration measuring both
// sides and alternating which goes first, the machine's drift falls on both
// alike. The listed time is the store's (manual time); the counters give
// both medians and their ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace benchutil {

// The seconds `work` takes on the steady clock.
template <typename F>
double SecondsOf(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  std::forward<F>(work)();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median of the samples; 0 for none.
inline double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  const size_t mid = samples.size() / 2;
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(mid),
                   samples.end());
  const double upper = samples[mid];
  if (samples.size() % 2 == 1) return upper;
  const double lower =
      *std::max_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2;
}

// One measurement of one side: sets up outside its timed part (a fresh
// database for a write), returns the seconds of the timed part only, and
// tears down outside it too. A failed measurement calls
// state.SkipWithError and returns anything.
using Measurement = std::function<double()>;

// Runs `store` and `raw` once per iteration, the store first on even
// iterations and the raw baseline first on odd ones, and reports the store's
// seconds as the iteration's time. Sets the counters "store_<unit>" and
// "raw_<unit>" (each side's median in `unit`) and "ratio" (store median over
// raw median). REQUIRES: the benchmark is registered with UseManualTime().
inline void RunInTurns(benchmark::State& state, const Measurement& store, const Measurement& raw,
                       benchmark::TimeUnit unit = benchmark::kMillisecond) {
  std::vector<double> storeSeconds;
  std::vector<double> rawSeconds;
  bool storeFirst = true;
  for (auto _ : state) {
    double s = 0;
    double r = 0;
    if (storeFirst) {
      s = store();
      r = raw();
    } else {
      r = raw();
      s = store();
    }
    storeFirst = !storeFirst;
    storeSeconds.push_back(s);
    rawSeconds.push_back(r);
    state.SetIterationTime(s);
  }
  const double storeMedian = Median(storeSeconds);
  const double rawMedian = Median(rawSeconds);
  double scale = 1e3;
  std::string suffix = "ms";
  if (unit == benchmark::kMicrosecond) {
    scale = 1e6;
    suffix = "us";
  } else if (unit == benchmark::kNanosecond) {
    scale = 1e9;
    suffix = "ns";
  } else if (unit == benchmark::kSecond) {
    scale = 1;
    suffix = "s";
  }
  state.counters["store_" + suffix] = storeMedian * scale;
  state.counters["raw_" + suffix] = rawMedian * scale;
  state.counters["ratio"] = rawMedian > 0 ? storeMedian / rawMedian : 0;
}

}  // namespace benchutil
