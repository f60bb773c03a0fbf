#include "runner/dispatch.hpp"

#include <algorithm>
#include <string>

#include "runner/case_body.hpp"
#include "runner/interrupt.hpp"

namespace runner {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view cut_short_note = "note: the run was interrupted before this case finished\n";
constexpr std::string_view cut_short_message = "interrupted before the case finished";

// A case that failed once the run was interrupted was cut short by it,
// whatever check it fell over on the way; its own report follows the note.
void mark_cut_short(CaseOutcome& outcome) {
  outcome.failure.insert(0, cut_short_note);
  outcome.output.insert(0, cut_short_note);
  outcome.message = cut_short_message;
}

}  // namespace

Dispatcher::Dispatcher(const Selection& selection, DispatchOptions options)
    : selection_(selection), options_(std::move(options)) {
  if (!options_.start_thread) options_.start_thread = platform::start_thread;
  options_.workers = std::max<std::size_t>(options_.workers, 1);
}

Dispatcher::~Dispatcher() = default;

void Dispatcher::interrupt() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  changed_.notify_all();
}

// The run is an event loop: start what the workers allow, wait for the next
// events (cases' ends and notes, an interrupt, a timer), handle them, until
// every case has ended or an interrupt ends the run.
std::expected<RunSummary, DispatchFailure> Dispatcher::run(Reporter& reporter) {
  reporter_ = &reporter;
  runner_thread_ = std::this_thread::get_id();
  Clock::time_point run_start = Clock::now();
  std::size_t next = 0;
  bool interrupted = false;

  for (;;) {
    if (auto started = start_while_workers_free(next); !started) return std::unexpected(started.error());
    if (running_.empty() && next == selection_.cases.size()) {
      // An interrupt after the last case (or before a run of none) has
      // still had its clean-up: the run does not end as a passing one.
      std::lock_guard lock(mutex_);
      interrupted = interrupted_;
      break;
    }
    show_status();
    Events events = wait_for_events();
    // A signal the watch has not picked up yet counts too: a Ctrl-C at a
    // terminal ends the cases' daemons as well, and a case that fell over
    // because of it must not be reported as the daemon's failure.
    interrupted = events.interrupted || interrupt_requested();
    handle(std::move(events), interrupted);
    if (interrupted) {
      finish_interrupted(next);
      break;
    }
    report_long_running(Clock::now());
  }

  if (options_.show_status) options_.show_status({});
  summary_.exec_time = Clock::now() - run_start;
  summary_.filtered_out = selection_.filtered_out;
  summary_.interrupted = interrupted;
  return summary_;
}

std::expected<void, DispatchFailure> Dispatcher::start_while_workers_free(std::size_t& next) {
  while (next < selection_.cases.size() && running_.size() < options_.workers) {
    {
      std::lock_guard lock(mutex_);
      // A signal still on its way to the watch counts too: no case starts
      // after it, and the wait for events lasts until the watch has it.
      if (interrupted_ || interrupt_requested()) return {};
    }
    if (auto started = start(next++); !started) return std::unexpected(started.error());
  }
  return {};
}

Dispatcher::Events Dispatcher::wait_for_events() {
  Events events;
  std::unique_lock lock(mutex_);
  auto ready = [&] { return !completions_.empty() || !notes_.empty() || interrupted_; };
  // Woken by a case's end, its note or an interrupt; the only timed wake-ups
  // are the next long-running notice and the status line's.
  if (std::optional<Clock::time_point> deadline = next_wake()) {
    changed_.wait_until(lock, *deadline, ready);
  } else {
    changed_.wait(lock, ready);
  }
  events.completions.swap(completions_);
  events.notes.swap(notes_);
  events.interrupted = interrupted_;
  return events;
}

void Dispatcher::handle(Events events, bool interrupted) {
  // A case's notes came before its end.
  for (Note& n : events.notes) reporter_->case_note(*selection_.cases[n.index].descriptor, n.text);
  for (Completion& completion : events.completions) finish(std::move(completion), interrupted);
}

std::expected<void, DispatchFailure> Dispatcher::start(std::size_t index) {
  const CaseDescriptor& descriptor = *selection_.cases[index].descriptor;
  if (!selection_.cases[index].run) {
    CaseOutcome outcome;
    outcome.status = CaseStatus::ignored;
    outcome.message = descriptor.ignore_message.value_or("");
    count(outcome.status);
    reporter_->case_finished(descriptor, outcome);
    return {};
  }
  // Their work was done when the program was built.
  if (descriptor.compile_only || descriptor.compile_fail) {
    CaseOutcome outcome;
    reporter_->case_started(descriptor);
    count(outcome.status);
    reporter_->case_finished(descriptor, outcome);
    return {};
  }

  reporter_->case_started(descriptor);
  auto context = std::make_shared<ThreadContext>(
      std::string(descriptor.name), options_.capture ? std::make_shared<CaptureBuffer>() : nullptr);
  running_.push_back(Running{index, context, Clock::now(), std::nullopt, false});
  context->progress.set_announcer([this, index](std::string text) { note(index, std::move(text)); });
  next_status_ = Clock::now();

  auto started = options_.start_thread([this, index, context] {
    platform::name_current_thread(context->case_name);
    execute(index, context);
  });
  if (started) {
    // The thread may have ended already; its completion waits in the queue.
    auto it = std::find_if(running_.begin(), running_.end(), [&](const Running& r) { return r.index == index; });
    it->thread.emplace(std::move(*started));
    return {};
  }
  if (!started.error().would_block) {
    return std::unexpected(DispatchFailure{context->case_name, started.error().error});
  }
  // No thread to be had right now: the runner's own thread takes the case and
  // is busy with it until it ends.
  execute(index, context);
  return {};
}

void Dispatcher::execute(std::size_t index, const std::shared_ptr<ThreadContext>& context) {
  CaseOutcome outcome = run_case_body(*selection_.cases[index].descriptor, context);
  // Before the completion: every note the case made is queued ahead of it.
  context->progress.set_announcer(nullptr);
  if (context->capture) outcome.output = context->capture->contents();
  outcome.leaks = context->leaks.contents();
  {
    std::lock_guard lock(mutex_);
    completions_.push_back(Completion{index, std::move(outcome)});
  }
  changed_.notify_all();
}

void Dispatcher::finish(Completion completion, bool interrupted) {
  if (interrupted && completion.outcome.status == CaseStatus::failed) mark_cut_short(completion.outcome);
  auto it = std::find_if(running_.begin(), running_.end(),
                         [&](const Running& r) { return r.index == completion.index; });
  // The thread has handed over its outcome and has nothing left to do; the
  // next case starts only after it is gone.
  if (it->thread) it->thread->join();
  running_.erase(it);
  next_status_ = Clock::now();
  count(completion.outcome.status);
  reporter_->case_finished(*selection_.cases[completion.index].descriptor, completion.outcome);
}

std::optional<Clock::time_point> Dispatcher::next_notice() const {
  std::optional<Clock::time_point> earliest;
  for (const Running& r : running_) {
    if (r.noticed) continue;
    Clock::time_point at = r.started + options_.long_running_notice;
    if (!earliest || at < *earliest) earliest = at;
  }
  return earliest;
}

void Dispatcher::report_long_running(Clock::time_point now) {
  for (Running& r : running_) {
    if (r.noticed || now < r.started + options_.long_running_notice) continue;
    r.noticed = true;
    reporter_->case_running_long(*selection_.cases[r.index].descriptor, options_.long_running_notice);
  }
}

void Dispatcher::note(std::size_t index, std::string text) {
  // A case run on the runner's own thread (no thread could be had) is
  // reported at once, by the one thread that may talk to the reporter.
  if (std::this_thread::get_id() == runner_thread_) {
    reporter_->case_note(*selection_.cases[index].descriptor, text);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    notes_.push_back(Note{index, std::move(text)});
  }
  changed_.notify_all();
}

std::optional<Clock::time_point> Dispatcher::next_wake() const {
  std::optional<Clock::time_point> wake = next_notice();
  if (options_.show_status && !running_.empty() && (!wake || next_status_ < *wake)) wake = next_status_;
  return wake;
}

void Dispatcher::show_status() {
  if (!options_.show_status) return;
  Clock::time_point now = Clock::now();
  if (now < next_status_) return;
  std::vector<RunningCase> shown;
  for (const Running& r : running_) {
    shown.push_back(RunningCase{selection_.cases[r.index].descriptor->name, r.started, r.context->progress.activity()});
  }
  options_.show_status(shown);
  next_status_ = now + options_.status_interval;
}

void Dispatcher::finish_interrupted(std::size_t next) {
  Clock::time_point now = Clock::now();
  for (Running& r : running_) {
    r.context->progress.set_announcer(nullptr);
    CaseOutcome outcome;
    outcome.status = CaseStatus::failed;
    outcome.exec_time = now - r.started;
    outcome.failure = cut_short_note;
    outcome.message = cut_short_message;
    if (r.context->capture) outcome.output = r.context->capture->contents();
    outcome.output += outcome.failure;
    outcome.leaks = r.context->leaks.contents();
    count(outcome.status);
    reporter_->case_finished(*selection_.cases[r.index].descriptor, outcome);
  }
  for (std::size_t index = next; index < selection_.cases.size(); ++index) {
    const SelectedCase& selected = selection_.cases[index];
    CaseOutcome outcome;
    if (!selected.run) {
      outcome.status = CaseStatus::ignored;
      outcome.message = selected.descriptor->ignore_message.value_or("");
    } else {
      outcome.status = CaseStatus::failed;
      outcome.failure = "note: the run was interrupted before this case started\n";
      outcome.output = outcome.failure;
      outcome.message = "interrupted before the case started";
    }
    count(outcome.status);
    reporter_->case_finished(*selected.descriptor, outcome);
  }
}

void Dispatcher::count(CaseStatus status) {
  switch (status) {
    case CaseStatus::passed: ++summary_.passed; break;
    case CaseStatus::failed: ++summary_.failed; break;
    case CaseStatus::ignored: ++summary_.ignored; break;
  }
}

}  // namespace runner
