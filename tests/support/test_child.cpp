/*
 * Turns a test binary into a small child process when an environment variable names a job.
 * runIfChild() picks the job and returns its exit code, or -1 to let the tests run. The jobs
 * report how the process was started, run the Bluetooth link or just sleep. endedProcessId()
 * stands apart and serves the parent side.
 */
#include "tests/support/test_child.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "links/ble/ble_thread.h"

namespace testchild {

namespace {

constexpr int kMaxWaitSeconds = 60;

// Exit codes tell the failures apart: 3 when the descriptors cannot be listed, 4 when the output
// cannot be opened, 5 when writing or closing fails. The output is opened after the listing, so it
// does not appear in it.
int report(const std::string& path, int argc, char** argv) {
    std::string text;
    for (int i = 0; i < argc; ++i)
        text += std::string("arg ") + argv[i] + "\n";
    // The descriptor that lists the folder is left out.
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 3;
    const int listing = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (std::atoi(entry->d_name) == listing) continue;
        text += std::string("fd ") + entry->d_name + "\n";
    }
    ::closedir(dir);
    text += std::string("session-leader ") + (::getsid(0) == ::getpid() ? "yes" : "no") + "\n";
    text += std::string("group-leader ") + (::getpgid(0) == ::getpid() ? "yes" : "no") + "\n";
    FILE* out = std::fopen(path.c_str(), "w");
    if (!out) return 4;
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    return std::fclose(out) == 0 && written ? 0 : 5;
}

int bleLink() {
    MeterState state;
    MeasurementQueue queue;
    std::atomic<bool> connected{false};
    BLEThread link(state, queue);
    link.start(connected);
    // 6000 rounds of 10 ms make up the 60 seconds. "ready" is printed however the loop ends, so it
    // alone does not prove that the link works.
    for (int i = 0; i < kMaxWaitSeconds * 100 && link.isRunning() && link.getLastError().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("ready\n");
    // Output to a pipe is buffered, and a killed process would lose it without this flush.
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(kMaxWaitSeconds));
    return 0;
}

} // namespace

int runIfChild(int argc, char** argv) {
    const char* job = std::getenv(kVariable);
    // An empty variable counts as unset.
    if (!job || !*job) {
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "--instance") == 0) {
                std::fprintf(stderr, "started as a further window without %s; not running the tests\n", kVariable);
                return 2;
            }
        }
        return -1;
    }
    const std::string what = job;
    // rfind from position 0 tests for a prefix, and the path starts after its 7 characters.
    if (what.rfind("report:", 0) == 0) return report(what.substr(7), argc, argv);
    if (what == "ble-link") return bleLink();
    if (what == "wait") {
        std::this_thread::sleep_for(std::chrono::seconds(kMaxWaitSeconds));
        return 0;
    }
    std::fprintf(stderr, "unknown %s job: %s\n", kVariable, job);
    return 2;
}

int endedProcessId() {
    const pid_t child = ::fork();
    // _exit skips the exit handlers inherited from the parent, such as the one that removes the
    // test home.
    if (child == 0) ::_exit(0);
    // Reaping frees the id; until then the ended child would still hold it as a zombie.
    if (child > 0) ::waitpid(child, nullptr, 0);
    return child;
}

} // namespace testchild
