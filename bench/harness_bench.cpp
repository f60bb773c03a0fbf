// What one poll of a case costs: a run to completion of a trivial child, and a
// status probe against a running kyr.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "harness/daemon.hpp"
#include "harness/process/process.hpp"
#include "harness/readiness/readiness.hpp"

namespace {

void run_to_completion_trivial_child(benchmark::State& state) {
  // The command is built once ahead of the loop, so the timed part is the run_to_completion call
  // and its result check, not this setup.
  const harness::Command command{"/bin/true", {}, {}};
  for (auto _ : state) {
    auto result = harness::run_to_completion(command);
    if (!result) state.SkipWithError(result.error().describe().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(run_to_completion_trivial_child)->Unit(benchmark::kMillisecond);

void daemon_reports_running_against_kyr(benchmark::State& state) {
  auto home = harness::HomeDirectory::create();
  if (!home) {
    state.SkipWithError(home.error().describe().c_str());
    return;
  }
  harness::DaemonProcess daemon = harness::start_daemon(harness::daemon_exe_path(), home->path());
  // Google Benchmark starts its clock at the loop, so the start-up wait of up to 30 seconds stays
  // out of the figures.
  if (!harness::wait_for_brain_pid(home->path() / "brain.ready", std::chrono::seconds(30))) {
    // There is no return here: a skip set before the loop makes it run zero iterations, and
    // control still reaches stop_daemon for the daemon already started.
    state.SkipWithError("kyr never published a brain");
  }
  for (auto _ : state) {
    bool running = harness::daemon_reports_running(harness::daemon_exe_path(), home->path());
    if (!running) state.SkipWithError("kyr did not report running");
  }
  harness::stop_daemon(daemon);
}
BENCHMARK(daemon_reports_running_against_kyr)->Unit(benchmark::kMillisecond);

}  // namespace
