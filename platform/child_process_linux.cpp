#include "platform/child_process.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {

// The child gets no descriptor of ours beyond 0, 1 and 2 and an empty signal
// mask; in a session of its own, a child that outlives us (a browser started
// by xdg-open) is not taken down with our terminal or process group.
pid_t spawnChild(const std::vector<std::string>& argv, bool newSession) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGMASK;
    if (newSession) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes, flags);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int waitForExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int runAndWait(const std::vector<std::string>& argv) {
    const pid_t pid = spawnChild(argv, false);
    return pid > 0 ? waitForExit(pid) : -1;
}

bool spawnDetached(const std::vector<std::string>& argv, std::function<void(int exitStatus)> onExit) {
    const pid_t pid = spawnChild(argv, true);
    if (pid <= 0) return false;
    // The reaper only waits for its child; nothing joins it, and at exit it is
    // simply ended with the process.
    std::thread([pid, onExit = std::move(onExit)] {
        const int status = waitForExit(pid);
        if (onExit) onExit(status);
    }).detach();
    return true;
}
