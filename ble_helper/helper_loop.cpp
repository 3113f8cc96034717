#include "ble_helper/helper_loop.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "ble_helper/helper_delegate.h"
#include "ble_helper/timer_list.h"
#include "platform/ble_central.h"
#include "platform/helper_process.h"

namespace {

// The last disconnect must finish quickly: Mervane's stop waits for our end,
// and ends us the hard way soon after. BlueZ carries the disconnection out
// once it has the request, even when we do not wait for its answer.
constexpr int kExitDisconnectWaitMs = 400;

int earliest(int a, int b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return std::min(a, b);
}

} // namespace

int runHelper() {
    const pid_t parent = ::getppid();
    defaultBrokenPipe();
    StdoutLineSink out;
    // Written before anything else: when Mervane has already gone, this write
    // ends us (SIGPIPE), so no helper outlives its reader.
    out.writeLine("STATUS starting");
    if (!endWithParent(parent)) return 0;
    StopSignals stop;

    TimerList timers(steadyNowMs);
    std::unique_ptr<BleCentral> central = createBleCentral();
    HelperDelegate delegate(*central, timers, out);
    central->setDelegate(&delegate);

    for (;;) {
        central->process();
        timers.runDue();
        central->process(); // what the timers asked for, before sleeping
        if (stop.take()) break;

        const BleCentral::PollRequest request = central->pollRequest();
        pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {request.fd, request.events, 0}};
        const nfds_t count = request.fd >= 0 ? 2 : 1;
        const int timeout = earliest(request.timeoutMs, timers.msUntilNext());
        if (::poll(fds, count, timeout) < 0 && errno != EINTR) break;
    }
    delegate.disconnectForExit(kExitDisconnectWaitMs);
    return 0;
}
