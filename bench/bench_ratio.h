// Shared main for the benchmark programs: runs every registered benchmark,
// then prints the ratio of each measured case to the baseline it names,
// measured in the same run (so machine speed cancels out).
//
//   VARIM_BENCH_RATIO("BM_copy_image", "BM_memcpy_image", 1.5);
//   VARIM_BENCH_MAIN();
//
// A ratio above its target is reported as "OVER TARGET" but does not fail:
// benchmarks inform, tests decide. With --benchmark_repetitions=N on a
// loaded machine, each ratio is given for the medians (the one judged) and
// for the best times of the N runs.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct RatioSpec {
  std::string name;
  std::string baseline;
  double target;
};

inline std::vector<RatioSpec>& ratio_specs() {
  static std::vector<RatioSpec> specs;
  return specs;
}

inline bool add_ratio(std::string name, std::string baseline, double target) {
  ratio_specs().push_back({std::move(name), std::move(baseline), target});
  return true;
}

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred)
        times_[r.benchmark_name()].push_back(r.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Every repetition's time per benchmark, in the order run.
  const std::map<std::string, std::vector<double>>& times() const { return times_; }

 private:
  std::map<std::string, std::vector<double>> times_;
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
  if (!ratio_specs().empty()) std::printf("\nratios (time / baseline time, same run):\n");
  for (const auto& s : ratio_specs()) {
    auto a = t.find(s.name), b = t.find(s.baseline);
    if (a == t.end() || b == t.end() || a->second.empty() || b->second.empty()) {
      std::printf("  %-48s n/a (not run)\n", s.name.c_str());
      continue;
    }
    const double base = median_of(b->second);
    if (base <= 0) {
      std::printf("  %-48s n/a (no baseline time)\n", s.name.c_str());
      continue;
    }
    const double ratio = median_of(a->second) / base;
    std::printf("  %-48s %7.2fx of %s (target %.2fx)", s.name.c_str(), ratio, s.baseline.c_str(), s.target);
    if (a->second.size() > 1 || b->second.size() > 1) {
      const double best = *std::min_element(a->second.begin(), a->second.end()) /
                          *std::min_element(b->second.begin(), b->second.end());
      std::printf(" median of %zu runs; best %.2fx", std::min(a->second.size(), b->second.size()), best);
    }
    std::printf("%s\n", ratio > s.target ? "  OVER TARGET" : "");
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench

#define VARIM_BENCH_CONCAT2(a, b) a##b
#define VARIM_BENCH_CONCAT(a, b) VARIM_BENCH_CONCAT2(a, b)
#define VARIM_BENCH_RATIO(name, baseline, target) \
  static const bool VARIM_BENCH_CONCAT(varim_ratio_, __COUNTER__) = ::bench::add_ratio(name, baseline, target)
#define VARIM_BENCH_MAIN() \
  int main(int argc, char** argv) { return ::bench::run_main(argc, argv); }
