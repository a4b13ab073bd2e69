#pragma once

// Out of descriptors, an accept fails and leaves the peer waiting: the
// listener stays readable and a loop that polls it would spin. Every listener
// of ours turns such a peer away with one descriptor the whole process holds
// in reserve for it.

namespace platform {

// Opens the process's spare descriptor unless it is open already. Called by
// each listener as it starts: once descriptors have run out, none could be
// opened.
void KeepSpareDescriptor();

// Whether an accept failed for want of descriptors or memory.
bool OutOfResources(int error);

// How long a listener rests when it cannot take a waiting peer and has no
// way to turn the peer away.
inline constexpr int kAcceptBackOffMs = 100;

// Gives up the spare descriptor for a moment to accept the peer waiting on
// listen_fd and close it at once. When that fails (the spare was taken by
// another listener, or the freed place by another thread), rests instead
// until wake_fd is readable or kAcceptBackOffMs have passed.
void TurnAwayPeer(int listen_fd, int wake_fd);

}  // namespace platform
