#pragma once

// The progress of one running case, shared by its threads (which tell it)
// and the runner's thread (which shows it): what it is doing since when,
// and where its announcements go.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace runner {

struct Activity {
  std::string what;
  std::chrono::seconds limit{0};  // zero: no figure shown
  std::chrono::steady_clock::time_point since;
};

class CaseProgress {
 public:
  using Announcer = std::function<void(std::string)>;

  void set_activity(std::string what, std::chrono::seconds limit);
  void clear_activity();
  std::optional<Activity> activity() const;

  // Where announce() sends its text; set once the case starts, and emptied
  // when it has ended, so that a thread it left behind reaches nothing.
  void set_announcer(Announcer announcer);
  // False when no announcer is set.
  bool announce(std::string text);

 private:
  mutable std::mutex mutex_;
  std::optional<Activity> activity_;
  Announcer announcer_;
};

// "waiting for brain.ready (12 s of 30)", "waiting for a new brain (3 s)".
std::string describe_activity(const Activity& activity, std::chrono::steady_clock::time_point now);

}  // namespace runner
