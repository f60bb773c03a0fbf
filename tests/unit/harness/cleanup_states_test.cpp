// The clean-up list's table: every state with every event.

#include <gtest/gtest.h>

#include "harness/cleanup/cleanup_states.hpp"

namespace {

using harness::cleanup::ListAction;
using harness::cleanup::ListEvent;
using harness::cleanup::ListState;
using harness::cleanup::step;

struct Row {
  ListState state;
  ListEvent event;
  ListState next;
  ListAction action;
};

constexpr ListState unprepared = ListState::unprepared;
constexpr ListState open = ListState::open;
constexpr ListState ended = ListState::ended;

const Row rows[] = {
    // The first creation or start brings the guardian and the reaper; an
    // ending before it has nothing to end, but closes the list all the same.
    {unprepared, ListEvent::create_home, open, ListAction::prepare_then_proceed},
    {unprepared, ListEvent::start_daemon, open, ListAction::prepare_then_proceed},
    {unprepared, ListEvent::interrupt, ended, ListAction::nothing},
    {unprepared, ListEvent::run_ends, ended, ListAction::nothing},
    {open, ListEvent::create_home, open, ListAction::proceed},
    {open, ListEvent::start_daemon, open, ListAction::proceed},
    {open, ListEvent::interrupt, ended, ListAction::end_everything},
    {open, ListEvent::run_ends, ended, ListAction::finish},
    // Over: nothing new is made, and no ending runs twice (an interrupt
    // during the run's own end, the run's end after an interrupt).
    {ended, ListEvent::create_home, ended, ListAction::refuse},
    {ended, ListEvent::start_daemon, ended, ListAction::refuse},
    {ended, ListEvent::interrupt, ended, ListAction::nothing},
    {ended, ListEvent::run_ends, ended, ListAction::nothing},
};

TEST(CleanupStates, EveryStateAndEvent) {
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "state " << static_cast<int>(row.state) << ", event "
                                    << static_cast<int>(row.event));
    const auto got = step(row.state, row.event);
    EXPECT_EQ(got.next, row.next);
    EXPECT_EQ(got.action, row.action);
  }
  EXPECT_EQ(std::size(rows), 3u * 4u) << "a row for every state and event";
}

}  // namespace
