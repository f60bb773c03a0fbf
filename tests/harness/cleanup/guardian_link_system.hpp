#pragma once

// The run's link to its guardian, the one part of the run's side that
// differs between platforms (guardian_link_posix.cpp, guardian_link_win32.cpp):
// starting the guardian program with its end of a channel, and putting one
// message on the channel in the platform's wire (guardian_protocol.hpp).
// What is sent when, and the channel's lock, are guardian_link.cpp's.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/native_handle.hpp"
#include "harness/pid.hpp"

namespace harness::guardian::link {

// The run's own end of the channel, as the platform holds it (a socket on
// Linux, a pipe's write end on Windows): never inherited by a child of the
// run, so that the guardian sees the channel close exactly when the run ends.
using OwnedEnd = common::NativeHandle;

// Why no guardian was started.
struct Failure {
  common::Error error;
  // It failed at starting the guardian program, not at making the channel:
  // the warning then says what a run left unguarded leaves behind.
  bool at_the_program = true;
};

// What a run without a guardian leaves when it is ended outright, for the
// warning: "a run ended by kill -KILL leaves its daemons" and the like.
extern const std::string_view unguarded;

// Starts the guardian program found beside the run's own executable; it
// leaves the run's tree at once. On Windows the run's own pid and creation
// time are the first line it gets.
std::expected<OwnedEnd, Failure> start();

// A process that a message is about: its pid, and a handle that names it
// whatever becomes of the pid (StartedProcess::handle, ChildGroup::handle).
// Linux attaches that handle, a pidfd, to the message. Windows names the
// process by its pid and creation time in place of the text; the handle
// (the process's own, or its job's) keeps the pid from being used again
// meanwhile.
struct Subject {
  Pid pid = 0;
  std::intptr_t handle = -1;
};

// One message made ready to go: its bytes in the platform's wire, and (Linux)
// a handle of its own on the subject, so that it can wait to be sent after
// the subject's own handle is gone.
struct Outgoing {
  char kind = 0;
  std::string bytes;
  Pid pid = 0;             // the subject's, 0 without one
  OwnedEnd attached;       // Linux: a copy of the subject's pidfd, for a message that waits
  std::intptr_t borrowed = -1;  // Linux: the subject's own pidfd, for one sent at once
};

// Forms one message: its kind (guardian_protocol.hpp), its text, and the
// process it is about, if any. Fails when the subject cannot be named (a
// descriptor that cannot be copied, a process that cannot be opened).
// A message that is to wait (`to_wait`) holds a copy of the subject's handle;
// one sent at once borrows the subject's own, and costs no descriptor.
std::expected<Outgoing, common::Error> form(char kind, std::string_view text, const Subject* subject, bool to_wait);

// What became of one message put on the channel. It never blocks: a guardian
// that has stopped reading fills the channel, and the message waits.
enum class Delivery { sent, full, broken };
struct SendResult {
  Delivery delivery = Delivery::sent;
  common::Error error;  // for broken: why (the guardian has ended)
};
SendResult send(const OwnedEnd& end, const Outgoing& message);

}  // namespace harness::guardian::link
