#include "instances/running_instances.h"

#include <algorithm>
#include <cstdint>
#include <unistd.h>

#include "platform/app_paths.h"
#include "platform/child_process.h"

namespace {

// readlink of /proc/self/exe names a replaced executable "PATH (deleted)"; the
// program now at PATH is the one to start.
constexpr const char* kDeletedSuffix = " (deleted)";

std::string ownExecutableToStart() {
    std::string path = executablePath();
    const std::string suffix = kDeletedSuffix;
    if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        path.resize(path.size() - suffix.size());
    return path;
}

} // namespace

ProcessSource systemProcessSource() {
    return [] { return listProgramProcesses(); };
}

std::vector<RunningInstanceRow> acceptedProcesses(const ProcessSource& source) {
    std::vector<RunningInstanceRow> rows;
    if (!source) return rows;
    for (const ProgramProcess& process : source())
        rows.push_back({process.pid, specFromCommandLine(process.arguments)});
    return rows;
}

int allocateNextMervaneInstanceId(const std::vector<RunningInstanceRow>& running) {
    int32_t highest = 0;
    for (const RunningInstanceRow& row : running)
        highest = std::max(highest, row.spec.instanceId);
    // The largest number cannot grow past the range.
    return highest == INT32_MAX ? INT32_MAX : highest + 1;
}

int allocateNextMervaneInstanceId(const ProcessSource& source) {
    return allocateNextMervaneInstanceId(acceptedProcesses(source));
}

bool instanceAlreadyRunning(int32_t instance, const ProcessSource& source) {
    const auto rows = acceptedProcesses(source);
    return std::any_of(rows.begin(), rows.end(),
                       [instance](const RunningInstanceRow& row) { return row.spec.instanceId == instance; });
}

bool anotherWindowRuns(const ProcessSource& source) {
    if (!source) return false;
    const std::vector<ProgramProcess> processes = source();
    const int32_t self = ownProcessId();
    return std::any_of(processes.begin(), processes.end(),
                       [self](const ProgramProcess& process) { return process.pid != self; });
}

bool startFurtherInstance(const std::vector<std::string>& arguments, std::string& error) {
    const std::string exe = ownExecutableToStart();
    if (exe.empty()) {
        error = "Could not start another window: the program's own path is unknown";
        return false;
    }
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess child;
    SpawnOptions options;
    options.searchPath = false;
    // A process group of its own keeps the terminal's Ctrl+C and hang-up from
    // the window that started it away from this one. Not a session of its own:
    // the kernel's autogroup scheduling puts each session in a group of its
    // own, and on a loaded machine a new window in a group of its own was seen
    // to wait minutes for the processor before it drew its first frame.
    options.newSession = false;
    options.newProcessGroup = true;
    if (!child.start(argv, options, error)) {
        error = "Could not start another window: " + error;
        return false;
    }
    child.detach();
    return true;
}

int32_t ownProcessId() {
    return static_cast<int32_t>(::getpid());
}
