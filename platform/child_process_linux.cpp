/*
 * Starts programs with posix_spawn and follows each through a ChildProcess that holds the pid, a
 * pidfd and the parent's read ends of the pipes. start() prepares the spawn in a SpawnSetup and
 * takes over the read ends only after success. poll() and wait() collect the exit status and clear
 * pid_, which marks the object as having no child. A child not yet collected when its object is
 * destroyed, reassigned or started again goes to a mutex-guarded list, from which
 * reapDetachedChildren() collects it once it has ended.
 */
#include "platform/child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// Children that run on by themselves until reapDetachedChildren() collects them.
std::mutex detachedMutex;
std::vector<pid_t>& detachedChildren() {
    static std::vector<pid_t> pids;
    return pids;
}

void remember(pid_t pid) {
    std::lock_guard<std::mutex> lock(detachedMutex);
    detachedChildren().push_back(pid);
}

// Through syscall: Debian 12's <sys/pidfd.h> declares these without C linkage.
int openPidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int sendSignal(int pidFd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidFd, sig, nullptr, 0));
}

// A child that exits with 3 gives 3; one ended by a signal gives -1, the same value wait() returns
// when it has no status.
int exitCodeOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Owns the spawn attributes and file actions until the spawn is done.
class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    // Runs after a successful spawn as well as a failed one. The parent's copies of the write ends
    // must go in both cases: while one stays open, reading the pipe never reaches end of file.
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        for (int fd : parentEnds)
            if (fd >= 0) ::close(fd);
        for (int fd : childEnds)
            if (fd >= 0) ::close(fd);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Points the child's descriptor target at what mode asks for; for a pipe the
    // parent's read end lands in parentEnds[slot]. 0, or the error number.
    int route(ChildOutput mode, int target, int slot) {
        if (mode == ChildOutput::Inherit) return 0;
        if (mode == ChildOutput::Discard)
            return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
        int fds[2];
        // Close-on-exec from the first moment keeps a child that another thread spawns meanwhile
        // from inheriting these ends.
        if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
        parentEnds[slot] = fds[0];
        childEnds[slot] = fds[1];
        (void)::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        // dup2 clears close-on-exec on the copy, so only target survives the exec.
        return posix_spawn_file_actions_adddup2(&actions, fds[1], target);
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    // Slot 0 serves standard output, slot 1 standard error; -1 means nothing to close.
    int parentEnds[2] = {-1, -1};
    int childEnds[2] = {-1, -1};
};

} // namespace

ChildProcess::~ChildProcess() {
    closePipes();
    closePidFd();
    if (pid_ > 0) detach();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), pidFd_(other.pidFd_), outFd_(other.outFd_), errFd_(other.errFd_) {
    // Leaves other empty, so its destructor neither closes these descriptors nor detaches the
    // child.
    other.pid_ = other.pidFd_ = other.outFd_ = other.errFd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        closePipes();
        closePidFd();
        if (pid_ > 0) detach();
        pid_ = other.pid_;
        pidFd_ = other.pidFd_;
        outFd_ = other.outFd_;
        errFd_ = other.errFd_;
        other.pid_ = other.pidFd_ = other.outFd_ = other.errFd_ = -1;
    }
    return *this;
}

bool ChildProcess::start(const std::vector<std::string>& argv, const SpawnOptions& options, std::string& error) {
    closePipes();
    closePidFd();
    if (pid_ > 0) detach();
    if (argv.empty() || argv[0].empty()) {
        error = "posix_spawn: no program named";
        return false;
    }
    const std::string& program = argv[0];
    const auto fail = [&](const char* operation, int code) {
        error = std::string(operation) + " " + program + ": " + std::strerror(code);
        return false;
    };

    SpawnSetup setup;
    int rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = setup.route(options.output, 1, 0);
    if (rc == 0) rc = setup.route(options.errors, 2, 1);
    if (rc == 0 && !options.workingDirectory.empty())
        rc = posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDirectory.c_str());
    // Last, after the pipes are in place on 1 and 2.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (rc != 0) return fail("posix_spawn", rc);

    sigset_t all, none;
    // Ignored signals and the signal mask pass through exec, so without this the child would
    // inherit the parent's.
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // A new session already makes the child the leader of its own process group, so newSession
    // wins when both are set.
    if (options.newSession) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (options.newProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&setup.attr, 0);
    }
    posix_spawnattr_setflags(&setup.attr, flags);

    std::vector<char*> args;
    // The pointers lead into argv's own strings, which must stay unchanged until the spawn
    // returns.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    const bool search = options.searchPath && program.find('/') == std::string::npos;
    rc = search ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), environ)
                          : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0) return fail("posix_spawn", rc);

    pid_ = pid;
    // Nobody has reaped the child yet, so its number is still its own here.
    pidFd_ = openPidFd(pid); // close-on-exec by itself
    outFd_ = setup.parentEnds[0];
    errFd_ = setup.parentEnds[1];
    // The object owns the read ends now; otherwise the setup's destructor would close them.
    setup.parentEnds[0] = setup.parentEnds[1] = -1;
    return true;
}

bool ChildProcess::poll(int* exitCode) {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0) return false;
    // A child already collected elsewhere (ECHILD) counts as ended.
    if (exitCode) *exitCode = done == pid_ ? exitCodeOf(status) : -1;
    // Once collected, the number can be given to another process, so it must not be waited for or
    // signalled again.
    pid_ = -1;
    return true;
}

int ChildProcess::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    pid_ = -1;
    return done > 0 ? exitCodeOf(status) : -1;
}

bool ChildProcess::signal(int sig) {
    // A pidfd keeps naming the same process even if its number is reused. kill() serves when no
    // pidfd could be opened, and pid_ is above 0 only until the child is collected.
    if (pidFd_ >= 0) return sendSignal(pidFd_, sig) == 0;
    return pid_ > 0 && ::kill(pid_, sig) == 0;
}

ChildProcess::Wake ChildProcess::waitOutputOrExit() const {
    // poll skips entries with a negative descriptor, so a closed pipe or a missing pidfd never
    // wakes this wait.
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {pidFd_, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return Wake::Error;
        }
        // When both are ready, output is reported first, so the caller can drain it before it
        // handles the exit.
        if (fds[0].revents) return Wake::Output; // data, its end or an error: the read tells
        if (fds[1].revents) return Wake::Exited;
    }
}

bool ChildProcess::waitExit(int timeoutMs) const {
    // Without a pidfd nothing could wake poll, so an endless wait would never return. With a
    // time-out it waits that long and returns false.
    if (pidFd_ < 0 && timeoutMs < 0) return false;
    pollfd p{pidFd_, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeoutMs);
        if (n >= 0) return n > 0 && pidFd_ >= 0;
        if (errno != EINTR) return false;
    }
}

void ChildProcess::detach() {
    if (pid_ <= 0) return;
    // remember() releases the mutex before reapDetachedChildren() locks it; std::mutex must not be
    // locked twice by one thread.
    remember(pid_);
    pid_ = -1;
    reapDetachedChildren();
}

void ChildProcess::closePidFd() {
    if (pidFd_ >= 0) ::close(pidFd_);
    pidFd_ = -1;
}

void ChildProcess::closePipes() {
    for (int* fd : {&outFd_, &errFd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void reapDetachedChildren() {
    std::lock_guard<std::mutex> lock(detachedMutex);
    auto& pids = detachedChildren();
    pids.erase(std::remove_if(pids.begin(), pids.end(),
                              [](pid_t pid) {
                                  int status = 0;
                                  pid_t done;
                                  do {
                                      // Waits for each pid by number rather than for any child, so
                                      // it leaves alone the children that a ChildProcess still
                                      // follows.
                                      done = ::waitpid(pid, &status, WNOHANG);
                                  } while (done < 0 && errno == EINTR);
                                  return done != 0; // ended, or no longer our child
                              }),
               pids.end());
}

// Counts without reaping, so children that ended since the last reap are still included.
size_t detachedChildCount() {
    std::lock_guard<std::mutex> lock(detachedMutex);
    return detachedChildren().size();
}

int runAndWait(const std::vector<std::string>& argv) {
    ChildProcess child;
    std::string error;
    if (!child.start(argv, SpawnOptions{}, error)) return -1;
    return child.wait();
}

bool spawnDetached(const std::vector<std::string>& argv, std::function<void(int exitStatus)> onExit) {
    ChildProcess child;
    std::string error;
    if (!child.start(argv, SpawnOptions{}, error)) return false;
    // The waiter only waits for its own child; nothing joins it, and at exit it
    // simply ends with the process.
    std::thread([child = std::move(child), onExit = std::move(onExit)]() mutable {
        const int status = child.wait();
        // Runs on the waiter thread, not the caller's, so what onExit touches must allow for that.
        if (onExit) onExit(status);
    }).detach();
    return true;
}
