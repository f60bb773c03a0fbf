// run_cases: settings, selection, listing or dispatch, closing report, exit status.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/environment.hpp"
#include "runner/bazel.hpp"
#include "runner/capture.hpp"
#include "runner/case.hpp"
#include "runner/dispatch.hpp"
#include "runner/interrupt.hpp"
#include "runner/output.hpp"
#include "runner/interrupt_watch.hpp"
#include "runner/startup.hpp"
#include "runner/report.hpp"
#include "runner/report_files.hpp"
#include "runner/selection.hpp"
#include "runner/settings.hpp"
#include "runner/status_line.hpp"
#include "runner/tuning.hpp"

namespace runner {

namespace {

constexpr int failure_status = 101;

// The program's name without directories and ".exe": the junit suite's name
// and the name in the usage text.
std::string program_name(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.size() > 4) {
    std::string ending(name.substr(name.size() - 4));
    for (char& c : ending) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ending == ".exe") name.remove_suffix(4);
  }
  return name.empty() ? std::string("tests") : std::string(name);
}

std::optional<std::string> variable(std::string_view name) {
  return common::environment_variable(std::string(name).c_str());
}

// The report a person reads on the console: pretty or terse.
bool console_is_for_people(const Settings& settings) {
  return settings.logfile || settings.format == ReportFormat::pretty || settings.format == ReportFormat::terse;
}

// The status line: on a terminal that knows escapes, under a report for people.
bool wants_status_line(const Settings& settings) {
  return console_is_for_people(settings) && !is_dumb_terminal(variable("TERM")) &&
         platform::stdout_is_color_terminal();
}

std::uint64_t fresh_seed() {
  return static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

// Ends the process at once, without unwinding or static destruction: case
// threads may still be running and must not see their world torn down.
[[noreturn]] void end_process_now(std::ostream& out, std::ostream& err) {
  out.flush();
  err.flush();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(failure_status);
}

int refuse(std::ostream& err, std::string_view message) {
  err << "error: " << message << '\n';
  err.flush();
  return failure_status;
}

// The message of a report that did not reach stdout, with the reason when the
// runner's buffer kept it ("cannot write ...: write to stdout: Broken pipe").
std::string unwritten_stdout(std::ostream& out) {
  std::string message = "cannot write the report to the standard output";
  if (const auto* buffer = dynamic_cast<const OutputBuffer*>(out.rdbuf()); buffer && buffer->error()) {
    message += ": " + buffer->error()->describe();
  }
  return message;
}

// Ends a run that cannot finish, cases still running: what they started is
// ended and removed first, and a report that did not reach stdout is said so.
[[noreturn]] void end_cut_short(std::ostream& out, std::ostream& err) {
  run_interrupt_hooks();
  out.flush();
  if (!out) refuse(err, unwritten_stdout(out));
  end_process_now(out, err);
}

// 0, or 101 after a message when stdout could not take the report.
int written(std::ostream& out, std::ostream& err, int status) {
  out.flush();
  if (!out) return refuse(err, unwritten_stdout(out));
  return status;
}

// What the reports are told, and the order the cases run in (shuffled when asked).
ReportOptions prepare_reports(const Settings& settings, const std::string& program, std::size_t workers,
                              bool status_line, Selection& selection) {
  ReportOptions report_options;
  report_options.suite_name = program;
  report_options.show_output = settings.show_output;
  // Only the console's pretty and terse reports use it.
  report_options.color = use_color(
      settings, platform::stdout_is_color_terminal(),
      ColorEnvironment{variable("NO_COLOR"), variable("CLICOLOR_FORCE"), variable("FORCE_COLOR"), variable("TERM")});
  // One case at a time, output captured: its start line stays whole until
  // its outcome ends it. The status line says the same on a terminal.
  report_options.show_starts =
      !status_line && settings.capture && std::min(workers, selection.cases.size()) <= 1;
  if (settings.shuffle) {
    report_options.shuffle_seed = settings.shuffle_seed.value_or(fresh_seed());
    shuffle_cases(selection.cases, *report_options.shuffle_seed);
  }
  return report_options;
}

// Runs the selected cases to their end, or to an interrupt; the exit status.
void show_running(const std::vector<RunningCase>& running) {
  show_status_line(status_line_text(running, std::chrono::steady_clock::now(), platform::terminal_columns()));
}

int run_selected(const Settings& settings, const BazelProtocol& bazel, const Selection& selection,
                 std::size_t workers, bool status_line, const ReportOptions& report_options, const RunTuning& tuning,
                 std::ostream& out, std::ostream& err) {
  DispatchOptions dispatch_options;
  dispatch_options.workers = workers;
  dispatch_options.capture = settings.capture;
  dispatch_options.long_running_notice = tuning.long_running_notice;
  dispatch_options.start_thread = tuning.start_thread;
  if (status_line) dispatch_options.show_status = show_running;
  Dispatcher dispatcher(selection, std::move(dispatch_options));
  // In place before any report file is opened or emptied, so that an
  // interrupt from the first moment on ends the run like any other: cleaned
  // up, every case reported as interrupted, the report files whole. The watch
  // ends what the cases started at once, on its own thread: the runner's
  // thread may be stuck writing to an output nobody reads.
  auto watch = platform::InterruptWatch::start([&dispatcher] {
    note_interrupt();
    dispatcher.interrupt();
    run_interrupt_hooks();
  });
  if (!watch) {
    refuse(err, "cannot watch for interrupts: " + watch.error().describe());
    end_cut_short(out, err);
  }

  std::vector<std::string> more_junit;
  if (bazel.xml_output_file) more_junit.push_back(*bazel.xml_output_file);
  // Workflow commands among the console's report for people; beside a
  // machine report on stdout they go to stderr, which the job reads too.
  std::ostream* annotations = nullptr;
  if (variable("GITHUB_ACTIONS") == "true") annotations = console_is_for_people(settings) ? &out : &err;
  std::expected<std::unique_ptr<RunReports>, std::string> reports =
      RunReports::open(settings, more_junit, selection, out, err, report_options, annotations);
  if (!reports) return refuse(err, reports.error());
  // Bazel takes a run that ends without removing it for one that died on the way.
  if (bazel.premature_exit_file) {
    if (auto made = platform::touch_file(*bazel.premature_exit_file); !made) {
      return refuse(err, "cannot create TEST_PREMATURE_EXIT_FILE: " + made.error().describe());
    }
  }
  Reporter* reporter = &(*reports)->reporter();
  // With capture off too: the cases' lines then reach the console whole.
  install_capture();
  reporter->run_started(selection.cases.size());

  std::expected<RunSummary, DispatchFailure> summary = dispatcher.run(*reporter);
  if (!summary) {
    refuse(err, "cannot start a thread for test " + summary.error().case_name + ": " +
                    summary.error().error.describe());
    end_cut_short(out, err);
  }
  // Done (or awaited) before the closing report, whose writing may fail or block.
  if (summary->interrupted) run_interrupt_hooks();
  reporter->run_finished(*summary);
  if (summary->interrupted) end_cut_short(out, err);
  watch->reset();
  if (std::optional<std::string> unwritten = (*reports)->finish()) return refuse(err, *unwritten);
  if (bazel.premature_exit_file) {
    if (auto removed = platform::remove_file(*bazel.premature_exit_file); !removed) {
      return refuse(err, "cannot remove TEST_PREMATURE_EXIT_FILE: " + removed.error().describe());
    }
  }
  return written(out, err, summary->failed == 0 ? 0 : failure_status);
}

int run(std::span<const CaseDescriptor> cases, const std::vector<std::string>& args, const RunTuning& tuning,
        std::ostream& out, std::ostream& err) {
  std::string program = program_name(args.empty() ? std::string_view() : std::string_view(args.front()));
  std::span<const std::string> options = args;
  if (!options.empty()) options = options.subspan(1);

  std::expected<Settings, std::string> parsed = parse_settings(options);
  if (!parsed) return refuse(err, parsed.error() + "\nrun '" + program + " --help' for the options");
  Settings& settings = *parsed;
  if (settings.help) {
    out << usage_text(program);
    return written(out, err, 0);
  }
  std::expected<BazelProtocol, std::string> bazel = read_bazel_protocol(variable);
  if (!bazel) return refuse(err, bazel.error());
  // `bazel test --test_filter`; a filter on the command line comes first.
  if (bazel->test_only && settings.filters.empty()) settings.filters.push_back(*bazel->test_only);

  Selection selection = select_cases(cases, settings);
  if (settings.list) {
    if (auto listed = write_requested_listing(settings, selection, out); !listed) return refuse(err, listed.error());
    return written(out, err, 0);
  }

  if (tuning.check_system) {
    if (std::optional<std::string> missing = tuning.check_system()) return refuse(err, *missing);
  }

  std::optional<std::string> threads_value = common::environment_variable(test_threads_variable.data());
  std::expected<std::size_t, std::string> workers =
      worker_count(settings, threads_value, platform::logical_processor_count());
  if (!workers) return refuse(err, workers.error());

  // Bazel checks that a sharded test said it knows sharding.
  if (bazel->shard_status_file) {
    if (auto touched = platform::touch_file(*bazel->shard_status_file); !touched) {
      return refuse(err, "cannot create the shard status file: " + touched.error().describe());
    }
  }
  // Before any shuffle, as GoogleTest shards: every shard splits one order.
  if (bazel->shard) keep_shard(selection, *bazel->shard);

  const bool status_line = wants_status_line(settings);
  const ReportOptions report_options = prepare_reports(settings, program, *workers, status_line, selection);
  return run_selected(settings, *bazel, selection, *workers, status_line, report_options, tuning, out, err);
}

}  // namespace

void run_cases(std::span<const CaseDescriptor> cases) { run_cases(cases, RunTuning{}); }

void run_cases(std::span<const CaseDescriptor> cases, const RunTuning& tuning) {
  // First of all: a closed standard stream's number must not go to a pipe
  // or report file of the run, which would then receive the console's text.
  std::expected<void, common::Error> standard_streams = platform::open_missing_standard_streams();
  // A closed stdout is an ending of its own (see InterruptWatch), not a silent death by SIGPIPE.
  platform::keep_running_on_broken_pipe();
  // The runner's own streams over the console's buffers: they keep their own
  // state, apart from std::cout as the cases use it, and bypass the capture.
  std::ostream out(&console_buffer(StandardStream::out));
  std::ostream err(&console_buffer(StandardStream::err));

  int status = 0;
  if (!standard_streams) {
    status = refuse(err, "cannot open the null device for a closed standard stream: " +
                             standard_streams.error().describe());
  } else if (std::expected<std::vector<std::string>, common::Error> args = platform::command_line_arguments(); !args) {
    status = refuse(err, "cannot read the command line: " + args.error().describe());
  } else {
    status = run(cases, *args, tuning, out, err);
  }
  if (status != 0) {
    out.flush();
    err.flush();
    std::exit(status);
  }
}

}  // namespace runner
