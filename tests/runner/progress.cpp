#include "runner/progress.hpp"

#include <algorithm>

#include "runner/capture.hpp"
#include "runner/case_progress.hpp"
#include "runner/output.hpp"

namespace runner {

void CaseProgress::set_activity(std::string what, std::chrono::seconds limit) {
  std::lock_guard lock(mutex_);
  activity_ = Activity{std::move(what), limit, std::chrono::steady_clock::now()};
}

void CaseProgress::clear_activity() {
  std::lock_guard lock(mutex_);
  activity_.reset();
}

std::optional<Activity> CaseProgress::activity() const {
  std::lock_guard lock(mutex_);
  return activity_;
}

void CaseProgress::set_announcer(Announcer announcer) {
  std::lock_guard lock(mutex_);
  announcer_ = std::move(announcer);
}

bool CaseProgress::announce(std::string text) {
  // Called under the lock: once set_announcer has emptied it, no call is
  // still on its way into a dispatcher that may be gone.
  std::lock_guard lock(mutex_);
  if (!announcer_) return false;
  announcer_(std::move(text));
  return true;
}

std::string describe_activity(const Activity& activity, std::chrono::steady_clock::time_point now) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - activity.since).count();
  std::string text = activity.what + " (" + std::to_string(std::max<long long>(seconds, 0)) + " s";
  if (activity.limit.count() > 0) text += " of " + std::to_string(activity.limit.count());
  return text + ")";
}

void set_activity(std::string what, std::chrono::seconds limit) {
  if (std::shared_ptr<ThreadContext> context = current_thread_context()) {
    context->progress.set_activity(std::move(what), limit);
  }
}

void clear_activity() {
  if (std::shared_ptr<ThreadContext> context = current_thread_context()) context->progress.clear_activity();
}

void announce(std::string text) {
  // One line, whatever the text holds.
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  std::shared_ptr<ThreadContext> context = current_thread_context();
  if (context && context->progress.announce(text)) return;
  // No case to name, or its run is over: the person still hears of it.
  std::string line = "note: ";
  if (context) line += context->case_name + ": ";
  (void)write_console(StandardStream::err, line + text + "\n");
}

}  // namespace runner
