#pragma once

// What the run tells its guardian (guardian_link.hpp): messages of the kinds
// below, each with a text, some about a process of the run (its subject).
// The guardian's end of the channel is its stdin.
//
// Linux: one message per packet of a SOCK_SEQPACKET socket pair, the kind
// byte and then the text; a subject's pidfd comes attached (SCM_RIGHTS).
// The guardian reads a daemon's pid from its pidfd, and a run's group from
// the text.
//
// Windows: one UTF-8 line per message through an anonymous pipe, the kind,
// then a space and the text where there is one; a subject is named in place
// of the text by "<pid> <creation time>", and the run itself comes first in
// the same form. A pid counts only while its creation time is the one told
// (guardian_main_win32.cpp).

namespace harness::guardian::protocol {

inline constexpr char daemon = 'D';       // + subject: a daemon, to end with its tree
inline constexpr char run = 'R';          // + subject, text "<pgid>": a run in flight, to end with its group (Windows: its tree)
inline constexpr char run_done = 'r';     // text "<pgid>", its child's pid: that run has ended
inline constexpr char home = 'H';         // text: the path of a home, to remove
inline constexpr char home_gone = 'h';    // text: that home is removed
inline constexpr char dismissed = 'E';    // the run's own clean-up is done
inline constexpr char run_itself = 'P';   // Windows, first: "<pid> <creation time>" of the run itself

// The guardian's program, found beside the run's own executable.
inline constexpr const char* program_name = "brain_split_guardian";

}  // namespace harness::guardian::protocol
