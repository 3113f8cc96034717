// What the Bluetooth helper program needs of its own process: to end with the
// program that started it, and to take its stop signals in its poll loop.
// Main thread of the helper, before any other thread starts.
#pragma once

#include <sys/types.h>

// Asks the kernel to send SIGTERM when the parent ends. False when the parent
// is no longer originalParent (it ended before the request took hold): the
// caller should exit.
bool endWithParent(pid_t originalParent);

// Keeps SIGPIPE at its default, whatever the parent ignored, so writing to a
// reader that has gone ends the process.
void defaultBrokenPipe();

// SIGTERM and SIGINT, blocked and delivered through a descriptor to poll.
class StopSignals {
  public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    int fd() const { return fd_; } // -1 when it could not be set up
    // True when a stop signal has arrived (and takes it); never waits.
    bool take();

  private:
    int fd_ = -1;
};
