#pragma once

// What the run tells its guardian (guardian.hpp), one message per packet of
// a SOCK_SEQPACKET socket pair: a kind byte, then text; a daemon or a run in
// flight comes with its pidfd attached. The guardian's end is its stdin.

namespace harness::guardian::protocol {

inline constexpr char daemon = 'D';       // + pidfd: a daemon, to end with its tree
inline constexpr char run = 'R';          // + pidfd, text "<pgid>": a run in flight, to end with its group
inline constexpr char run_done = 'r';     // text "<pgid>": that run has ended
inline constexpr char home = 'H';         // text: the path of a home, to remove
inline constexpr char home_gone = 'h';    // text: that home is removed
inline constexpr char dismissed = 'E';    // the run's own clean-up is done

// The guardian's program, found beside the run's own executable.
inline constexpr const char* program_name = "brain_split_guardian";

}  // namespace harness::guardian::protocol
