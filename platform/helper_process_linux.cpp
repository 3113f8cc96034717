#include "platform/helper_process.h"

#include <csignal>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

bool endWithParent(pid_t originalParent) {
    (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The request counts only from now: a parent that ended before it has
    // already handed us to another reaper.
    return ::getppid() == originalParent;
}

void defaultBrokenPipe() { std::signal(SIGPIPE, SIG_DFL); }

StopSignals::StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return;
    fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) ::sigprocmask(SIG_UNBLOCK, &set, nullptr); // then the signals end us as usual
}

StopSignals::~StopSignals() {
    if (fd_ >= 0) ::close(fd_);
}

bool StopSignals::take() {
    if (fd_ < 0) return false;
    signalfd_siginfo info{};
    return ::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}
