/*
 * Waits for input with poll and turns its result into an FdWait, beside thin wrappers for flushing
 * a terminal and sleeping. waitReadable() goes through waitFor(), which measures against a fixed
 * deadline.
 */
#include "platform/fd_wait.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <termios.h>
#include <thread>

namespace {

FdWait waitFor(int fd, short events, int timeoutMs) {
    using clock = std::chrono::steady_clock;
    // A negative time-out counts as 0 here, where poll itself would wait forever. After a signal
    // 30 ms into a 100 ms wait, the loop waits only for the remaining 70 or so.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        pollfd p{fd, events, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        const int wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        const int n = ::poll(&p, 1, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return FdWait::Error;
        }
        if (n == 0) return FdWait::Timeout;
        if (p.revents & events) return FdWait::Ready; // data first: drain what is left before a hang-up
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return FdWait::HangUp;
        return FdWait::Timeout;
    }
}

} // namespace

FdWait waitReadable(int fd, int timeoutMs) { return waitFor(fd, POLLIN, timeoutMs); }

bool flushInput(int fd) { return ::tcflush(fd, TCIFLUSH) == 0; }
bool flushBoth(int fd) { return ::tcflush(fd, TCIOFLUSH) == 0; }

void sleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
