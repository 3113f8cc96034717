#include "platform/child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Output beyond this is dropped: a dialog answers with one line.
constexpr size_t kMaxOutputBytes = 64 * 1024;

std::vector<char*> argumentVector(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

int waitInterrupted(pid_t pid, int& status, int options) {
    int rc = 0;
    do {
        rc = ::waitpid(pid, &status, options);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

} // namespace

int runAndWait(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    std::vector<char*> args = argumentVector(argv);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;

    int status = 0;
    if (waitInterrupted(pid, status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ChildProcess::~ChildProcess() { terminate(); }

bool ChildProcess::start(const std::vector<std::string>& argv) {
    notFound_ = false;
    error_.clear();
    if (argv.empty() || pid_ > 0) {
        error_ = pid_ > 0 ? "a child is still running" : "no program named";
        return false;
    }
    closePipe();
    output_.clear();
    exitStatus_ = -1;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe for ") + argv[0] + ": " + std::strerror(errno);
        return false;
    }
    std::vector<char*> args = argumentVector(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        notFound_ = rc == ENOENT;
        error_ = std::string("start ") + argv[0] + ": " + std::strerror(rc);
        return false;
    }
    // Only our end waits for nothing; the child's standard output stays blocking.
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    outFd_ = fds[0];
    pid_ = pid;
    return true;
}

void ChildProcess::readAvailable() {
    char buffer[4096];
    while (outFd_ >= 0) {
        const ssize_t n = ::read(outFd_, buffer, sizeof(buffer));
        if (n > 0) {
            const size_t room = kMaxOutputBytes - std::min(kMaxOutputBytes, output_.size());
            output_.append(buffer, std::min(room, static_cast<size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closePipe(); // end of output, or a broken pipe
        return;
    }
}

bool ChildProcess::poll() {
    if (pid_ <= 0) return true;
    readAvailable();
    int status = 0;
    if (waitInterrupted(pid_, status, WNOHANG) == 0) return false;
    // Ended (or no longer ours to wait for): whatever is left in the pipe is its last output.
    pid_ = -1;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    readAvailable();
    closePipe();
    return true;
}

void ChildProcess::terminate() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        waitInterrupted(pid_, status, 0);
        pid_ = -1;
        exitStatus_ = -1;
    }
    closePipe();
}

void ChildProcess::closePipe() {
    if (outFd_ >= 0) ::close(outFd_);
    outFd_ = -1;
}
