// Shared main for the benchmark programs: runs every registered benchmark,
// then prints the ratio of each measured case to the baseline it names,
// measured in the same run (so machine speed cancels out).
//
//   VARIM_BENCH_RATIO("BM_copy_image", "BM_memcpy_image", 1.5);
//   VARIM_BENCH_MAIN();
//
//   // calls/s of the first against the second, at least 4:
//   VARIM_BENCH_SPEEDUP("BM_get/threads:8", "BM_get/threads:1", 4.0);
//
//   // a ratio the case measures itself, as the counter it reports:
//   VARIM_BENCH_PAIRED("BM_write_and_read", "write_per_read", 2.5);
//
// A paired case times its two kinds of call in turn, call by call, so
// that both meet the machine alike: a virtual machine's spells of
// slowness, seconds long, fall on both instead of on whichever case ran
// then.
//
// A ratio that misses its target is reported as "OVER TARGET" (or "UNDER
// TARGET" for a speed-up), and so is one that could not be measured; the
// program then exits with 1 once every case has run, so that a script sees
// it. Tests never run benchmarks. With --benchmark_repetitions=N on a
// loaded machine, each ratio is given for the medians (the one judged) and
// for the best times of the N runs.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace bench {

struct RatioSpec {
  std::string name;
  std::string baseline;
  double target;
  // Judged as baseline time / time (calls/s against calls/s), at least the
  // target; otherwise time / baseline time, at most the target.
  bool speedup = false;
};

struct PairedSpec {
  std::string name;
  std::string counter;
  double target;
};

inline std::vector<PairedSpec>& paired_specs() {
  static std::vector<PairedSpec> specs;
  return specs;
}

inline bool add_paired(std::string name, std::string counter, double target) {
  paired_specs().push_back({std::move(name), std::move(counter), target});
  return true;
}

// Times two kinds of call made in turn, for a paired ratio: the first's
// time against the second's.
class InTurn {
 public:
  // Makes first() and then second(), each timed; false when one failed
  // (the second is not made after a failed first).
  template <typename First, typename Second>
  bool run(First first, Second second) {
    const auto start = clock::now();
    if (!first()) return false;
    const auto between = clock::now();
    const bool ok = second();
    seconds_ += clock::now() - between;
    firsts_ += between - start;
    return ok;
  }
  void report(benchmark::State& state, const char* counter) const {
    if (seconds_.count() > 0) state.counters[counter] = std::chrono::duration<double>(firsts_) / seconds_;
  }

 private:
  using clock = std::chrono::steady_clock;
  clock::duration firsts_{};
  clock::duration seconds_{};
};

inline std::vector<RatioSpec>& ratio_specs() {
  static std::vector<RatioSpec> specs;
  return specs;
}

inline bool add_ratio(std::string name, std::string baseline, double target, bool speedup = false) {
  ratio_specs().push_back({std::move(name), std::move(baseline), target, speedup});
  return true;
}

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      if (r.error_occurred || r.iterations == 0) failed_.insert(r.benchmark_name());
      else times_[r.benchmark_name()].push_back(r.GetAdjustedRealTime());
      if (r.error_occurred || r.iterations == 0) continue;
      for (const auto& [counter, value] : r.counters) counters_[r.benchmark_name() + " " + counter].push_back(value.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Every repetition's time per benchmark, in the order run.
  const std::map<std::string, std::vector<double>>& times() const { return times_; }
  // Every repetition's value of each counter, by "case counter".
  const std::map<std::string, std::vector<double>>& counters() const { return counters_; }
  // Cases that ended with an error (skipped, or no iteration).
  const std::set<std::string>& failed() const { return failed_; }

 private:
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, std::vector<double>> counters_;
  std::set<std::string> failed_;
};

inline double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline int run_main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times();
  bool missed = false;
  if (!ratio_specs().empty()) std::printf("\nratios (time / baseline time, same run; speed-ups: calls/s / baseline calls/s):\n");
  for (const auto& s : ratio_specs()) {
    auto a = t.find(s.name), b = t.find(s.baseline);
    if (a == t.end() || b == t.end() || a->second.empty() || b->second.empty()) {
      // A case left out by a filter is no failure; one that ended with an
      // error is.
      const bool failed = reporter.failed().count(s.name) > 0 || reporter.failed().count(s.baseline) > 0;
      std::printf("  %-48s n/a (%s) of %s (target %s%.2fx)%s\n", s.name.c_str(), failed ? "failed" : "not run",
                  s.baseline.c_str(), s.speedup ? ">= " : "", s.target, failed ? "  NOT MEASURED" : "");
      missed = missed || failed;
      continue;
    }
    const double base = median_of(b->second);
    const double time = median_of(a->second);
    if (base <= 0 || time <= 0) {
      std::printf("  %-48s n/a (no time) of %s  NOT MEASURED\n", s.name.c_str(), s.baseline.c_str());
      missed = true;
      continue;
    }
    const double ratio = s.speedup ? base / time : time / base;
    std::printf("  %-48s %7.2fx of %s (target %s%.2fx)", s.name.c_str(), ratio, s.baseline.c_str(),
                s.speedup ? ">= " : "", s.target);
    if (a->second.size() > 1 || b->second.size() > 1) {
      const double best_a = *std::min_element(a->second.begin(), a->second.end());
      const double best_b = *std::min_element(b->second.begin(), b->second.end());
      std::printf(" median of %zu runs; best %.2fx", std::min(a->second.size(), b->second.size()),
                  s.speedup ? best_b / best_a : best_a / best_b);
    }
    const bool over = s.speedup ? ratio < s.target : ratio > s.target;
    missed = missed || over;
    std::printf("%s\n", over ? (s.speedup ? "  UNDER TARGET" : "  OVER TARGET") : "");
  }
  for (const auto& s : paired_specs()) {
    const auto v = reporter.counters().find(s.name + " " + s.counter);
    if (v == reporter.counters().end() || v->second.empty()) {
      const bool failed = reporter.failed().count(s.name) > 0;
      std::printf("  %-48s n/a (%s) %s (target %.2fx)%s\n", s.name.c_str(), failed ? "failed" : "not run",
                  s.counter.c_str(), s.target, failed ? "  NOT MEASURED" : "");
      missed = missed || failed;
      continue;
    }
    const double ratio = median_of(v->second);
    std::printf("  %-48s %7.2fx %s, in turn (target %.2fx)", s.name.c_str(), ratio, s.counter.c_str(), s.target);
    if (v->second.size() > 1) std::printf(" median of %zu runs", v->second.size());
    const bool over = !(ratio <= s.target);
    missed = missed || over;
    std::printf("%s\n", over ? "  OVER TARGET" : "");
  }
  benchmark::Shutdown();
  return missed ? 1 : 0;
}

}  // namespace bench

#define VARIM_BENCH_CONCAT2(a, b) a##b
#define VARIM_BENCH_CONCAT(a, b) VARIM_BENCH_CONCAT2(a, b)
#define VARIM_BENCH_RATIO(name, baseline, target) \
  static const bool VARIM_BENCH_CONCAT(varim_ratio_, __COUNTER__) = ::bench::add_ratio(name, baseline, target)
#define VARIM_BENCH_SPEEDUP(name, baseline, target) \
  static const bool VARIM_BENCH_CONCAT(varim_ratio_, __COUNTER__) = ::bench::add_ratio(name, baseline, target, true)
#define VARIM_BENCH_PAIRED(name, counter, target) \
  static const bool VARIM_BENCH_CONCAT(varim_ratio_, __COUNTER__) = ::bench::add_paired(name, counter, target)
#define VARIM_BENCH_MAIN() \
  int main(int argc, char** argv) { return ::bench::run_main(argc, argv); }
