// The end of a benchmark program that sets figures beside their floors: a
// console reporter that keeps every run's items per second and, after the
// usual table, prints "against the floor of the same run:" and the
// program's own comparison lines; and a main that runs with it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace varn {

class FloorReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) rates_[run.benchmark_name()] = items->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nagainst the floor of the same run:\n");
    print_against_floors();
  }

 protected:
  // Prints the comparison lines from rates_.
  virtual void print_against_floors() = 0;

  // Items per second by benchmark name, of the runs that completed.
  std::map<std::string, double> rates_;
};

// The main of a benchmark program that reports with `Reporter`.
template <typename Reporter>
int run_benchmarks_with(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace varn
