#include "runner/status_line.hpp"

#include <algorithm>

namespace runner {

namespace {

// What a daemon or a case put in a name or an activity must not move the cursor.
void append_shown(std::string& out, std::string_view text) {
  for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
}

// At most `columns` characters, an ellipsis at the cut, never inside a UTF-8 sequence.
void cut_to(std::string& text, std::size_t columns) {
  std::size_t shown = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (shown + 1 > columns) {
      std::size_t keep = i;
      // Room for "...": back up three characters' starts.
      for (int dropped = 0; dropped < 3 && keep > 0;) {
        --keep;
        if ((static_cast<unsigned char>(text[keep]) & 0xC0) != 0x80) ++dropped;
      }
      text.resize(keep);
      text += columns >= 3 ? "..." : "";
      return;
    }
    ++shown;
  }
}

}  // namespace

std::string status_line_text(const std::vector<RunningCase>& running, std::chrono::steady_clock::time_point now,
                             std::size_t columns) {
  std::string text;
  for (const RunningCase& r : running) {
    if (!text.empty()) text += "; ";
    append_shown(text, r.name);
    text += ": ";
    if (r.activity) {
      append_shown(text, describe_activity(*r.activity, now));
    } else {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - r.started).count();
      text += std::to_string(std::max<long long>(seconds, 0)) + " s";
    }
  }
  if (columns > 1) cut_to(text, columns - 1);
  return text;
}

}  // namespace runner
