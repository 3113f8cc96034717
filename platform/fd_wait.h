// Waiting on descriptors. Every wait in the program goes through poll: it has
// no descriptor-number limit and reports a hang-up.
#pragma once

enum class FdWait {
    Ready,    // readable
    Timeout,  // nothing within the time-out
    HangUp,   // the other side is gone (POLLHUP or POLLERR without data)
    Error,    // poll itself failed; errno is set
};

// Waits up to timeoutMs (0: just look) for fd to become readable. Retries on EINTR
// with the time that is left.
FdWait waitReadable(int fd, int timeoutMs);

// Discards pending input, or input and output, on a terminal; false when it failed.
bool flushInput(int fd);
bool flushBoth(int fd);

// Sleeps in slices of at most sliceMs, returning early (false) once *keepGoing
// turns false; true when the whole time was slept.
template <typename Flag> bool sleepWhile(const Flag& keepGoing, int totalMs, int sliceMs = 10);
void sleepMs(int ms);

#include "platform/fd_wait_inl.h"
