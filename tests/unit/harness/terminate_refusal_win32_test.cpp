#include "harness/process/terminate_refusal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace harness {
namespace {

// Wine lets TerminateProcess on an ended process succeed, so the refusal that
// real Windows gives is injected here.
TEST(TerminateRefusal, AccessDeniedCountsAsSuccessUnlessTheQueryFails) {
  struct Case {
    bool access_denied;
    RunState state;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {true, RunState::exited, true},        // the process has already ended
      {true, RunState::not_exited, true},    // it is ending, not yet signalled
      {true, RunState::query_failed, false},
      {false, RunState::exited, false},
      {false, RunState::not_exited, false},
  };
  for (const auto& c : cases) {
    int queries = 0;
    const Error refusal{c.access_denied ? 5 : 6, "TerminateProcess 42", "refused"};
    const auto result = settle_terminate_refusal(refusal, c.access_denied, [&] {
      ++queries;
      return StillRunning{c.state, 0};
    });
    EXPECT_EQ(result.has_value(), c.succeeds) << c.access_denied << " " << static_cast<int>(c.state);
    if (!result) {
      EXPECT_EQ(result.error().code, refusal.code);
    }
    EXPECT_EQ(queries, c.access_denied ? 1 : 0) << "the still-running test follows an access refusal only";
  }
}

}  // namespace
}  // namespace harness
