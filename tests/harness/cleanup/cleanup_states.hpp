#pragma once

// The clean-up list's life, as named states and the one table that moves
// between them; cleanup.cpp carries out the action each step names.
//
// - unprepared: nothing made yet; no guardian, not yet the reaper of the
//   daemons' leftovers.
// - open: the guardian started (or tried once) and this process the reaper;
//   homes are made and daemons started, each listed.
// - ended: the run's clean-up has been done, by an interrupt or by the run's
//   normal end; every later start or creation is refused, and a second
//   ending does nothing.

#include <string_view>

namespace harness::cleanup {

enum class ListState { unprepared, open, ended };

enum class ListEvent {
  create_home,    // a case makes a home
  start_daemon,   // a case starts a daemon
  interrupt,      // Ctrl-C, a termination request, a closed stdout
  run_ends,       // the program ends without an interrupt (atexit)
};

enum class ListAction {
  prepare_then_proceed,  // start the guardian, become the reaper, then do it
  proceed,               // do it
  refuse,                // refuse it: the run is over
  end_everything,        // end every daemon and run in flight, remove every home, end the leftovers
  finish,                // give left-running daemons a moment, then end them and what they left
  nothing,
};

struct ListStep {
  ListState next;
  ListAction action;
};

constexpr ListStep step(ListState state, ListEvent event) {
  switch (state) {
    case ListState::unprepared:
      switch (event) {
        case ListEvent::create_home:
        case ListEvent::start_daemon: return {ListState::open, ListAction::prepare_then_proceed};
        case ListEvent::interrupt:
        case ListEvent::run_ends: return {ListState::ended, ListAction::nothing};
      }
      break;
    case ListState::open:
      switch (event) {
        case ListEvent::create_home:
        case ListEvent::start_daemon: return {ListState::open, ListAction::proceed};
        case ListEvent::interrupt: return {ListState::ended, ListAction::end_everything};
        case ListEvent::run_ends: return {ListState::ended, ListAction::finish};
      }
      break;
    case ListState::ended:
      switch (event) {
        case ListEvent::create_home:
        case ListEvent::start_daemon: return {ListState::ended, ListAction::refuse};
        case ListEvent::interrupt:
        case ListEvent::run_ends: return {ListState::ended, ListAction::nothing};
      }
      break;
  }
  return {state, ListAction::nothing};
}

}  // namespace harness::cleanup
