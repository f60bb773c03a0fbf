#pragma once

// Running the selected cases: each on a new thread named after it, at most
// `workers` at once, started in order, the next one as soon as one ends.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "runner/capture.hpp"
#include "runner/report.hpp"
#include "runner/selection.hpp"
#include "runner/tuning.hpp"

namespace runner {

// A running case as the status line shows it.
struct RunningCase {
  std::string_view name;
  std::chrono::steady_clock::time_point started;
  std::optional<Activity> activity;
};

struct DispatchOptions {
  std::size_t workers = 1;
  bool capture = true;
  std::chrono::milliseconds long_running_notice = long_running_threshold;
  ThreadStarter start_thread;
  // Given the running cases every `status_interval` and whenever they
  // change, and nothing once the run is over; empty: no status is kept.
  std::function<void(const std::vector<RunningCase>&)> show_status;
  std::chrono::milliseconds status_interval{1000};
};

// A case's thread could not be created for a reason other than a momentary
// shortage: the run cannot go on.
struct DispatchFailure {
  std::string case_name;
  common::Error error;
};

class Dispatcher {
 public:
  Dispatcher(const Selection& selection, DispatchOptions options);
  // Joins the case threads still running; call std::_Exit instead when the
  // run was interrupted or failed.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Runs and reports every selected case. On interrupt(), the unfinished
  // cases are reported as failed and the summary says so.
  std::expected<RunSummary, DispatchFailure> run(Reporter& reporter);

  // Safe from any thread, before run() too: then no case starts.
  void interrupt();

 private:
  struct Completion {
    std::size_t index;
    CaseOutcome outcome;
  };
  struct Note {
    std::size_t index;
    std::string text;
  };
  struct Running {
    std::size_t index;
    std::shared_ptr<ThreadContext> context;
    std::chrono::steady_clock::time_point started;
    std::optional<platform::NativeThread> thread;
    bool noticed = false;
  };

  // What woke the run's loop.
  struct Events {
    std::deque<Completion> completions;
    std::deque<Note> notes;
    bool interrupted = false;
  };

  // Starts cases from `next` on while a worker is free and no interrupt has come.
  std::expected<void, DispatchFailure> start_while_workers_free(std::size_t& next);
  // The events since the last call, once there is one (or a timer is due).
  Events wait_for_events();
  void handle(Events events, bool interrupted);
  std::expected<void, DispatchFailure> start(std::size_t index);
  void execute(std::size_t index, const std::shared_ptr<ThreadContext>& context);
  // A failed case that ends once the run is `interrupted` is reported as cut short by it.
  void finish(Completion completion, bool interrupted);
  void report_long_running(std::chrono::steady_clock::time_point now);
  std::optional<std::chrono::steady_clock::time_point> next_notice() const;
  void finish_interrupted(std::size_t next);
  void count(CaseStatus status);
  void note(std::size_t index, std::string text);
  void show_status();
  std::optional<std::chrono::steady_clock::time_point> next_wake() const;

  const Selection& selection_;
  Reporter* reporter_ = nullptr;  // run()'s
  DispatchOptions options_;
  RunSummary summary_;
  std::vector<Running> running_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id runner_thread_;
  std::chrono::steady_clock::time_point next_status_{};
  std::deque<Completion> completions_;  // guarded by mutex_
  std::deque<Note> notes_;              // guarded by mutex_
  bool interrupted_ = false;            // guarded by mutex_
};

}  // namespace runner
