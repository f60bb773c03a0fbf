// The readiness file parser on the file a daemon typically writes; the aim is
// well under a microsecond, so that polling costs nothing next to the pause.

#include <benchmark/benchmark.h>

#include <string_view>

#include "harness/readiness/readiness.hpp"

namespace {

constexpr std::string_view typical_readiness_file = "{\"pid\": 12345, \"generation\": 3}\n";

void parse_ready_pid_typical(benchmark::State& state) {
  for (auto _ : state) {
    std::string_view text = typical_readiness_file;
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(harness::parse_ready_pid(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * typical_readiness_file.size()));
}
BENCHMARK(parse_ready_pid_typical);

}  // namespace
