// Restoring a saved window set at start-up: the first row stands for the window
// that reads it (its link and bound device), every window finds its saved
// rectangle by its number, and instance 0 starts one further window per row.
#include <cstdint>
#include <set>

#include "base/error_log.h"
#include "instances/instance_paths.h"
#include "instances/window_set.h"
#include "platform/fd_wait.h"

namespace {

constexpr int32_t kMinSavedSide = 100;

std::vector<SnapshotDataRow> savedRows() {
    std::vector<SnapshotDataRow> rows;
    parseSnapshotFileDataRows(startupInstancesPath(), rows);
    return rows;
}

// Four decimal integers separated by white space; false unless all four are there.
bool readFourIntegers(const std::string& text, int32_t (&out)[4]) {
    size_t i = 0;
    for (int32_t& value : out) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
            ++i;
        const size_t start = i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const size_t digits = i;
        int64_t magnitude = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            magnitude = magnitude * 10 + (text[i] - '0');
            if (magnitude > INT32_MAX) return false;
        }
        if (i == digits) return false;
        value = static_cast<int32_t>(text[start] == '-' ? -magnitude : magnitude);
    }
    return true;
}

// The number for a relaunched row: its own when free, else the first free one from next up.
int32_t chooseNumber(int32_t own, std::set<int32_t>& used, int32_t& next,
                     const std::vector<RunningInstanceRow>& running) {
    std::set<int32_t> taken = used;
    for (const RunningInstanceRow& row : running)
        taken.insert(row.spec.instanceId);
    if (own > 0 && !taken.count(own)) return own;
    int32_t n = next;
    while (taken.count(n) && n < INT32_MAX)
        ++n;
    next = n < INT32_MAX ? n + 1 : n;
    return n;
}

// The command line of the window started for a row, built from the parsed row:
// its number (never one a word of the row names, so no such window starts the
// set again), its bound device, and the link options of its text. Any other
// word in the text is dropped, and said so once for the row.
std::vector<std::string> siblingArguments(const SnapshotDataRow& row, int32_t number, size_t rowIndex) {
    std::vector<std::string> arguments = {"--instance", std::to_string(number)};
    if (!row.bindDeviceId.empty()) {
        arguments.push_back("--bind-device");
        arguments.push_back(row.bindDeviceId);
    }
    const RowLinkOptions options = rowLinkOptions(stripSnapshotWinSuffix(row.args));
    for (std::string& word : linkArguments(options.link))
        arguments.push_back(std::move(word));
    if (!options.ignored.empty()) {
        std::string dropped;
        for (const std::string& word : options.ignored)
            dropped += (dropped.empty() ? "" : " ") + word;
        logErrorLine("Saved window set, row " + std::to_string(rowIndex + 1) +
                     ": ignoring what is not a link option: " + printableLine(dropped));
    }
    return arguments;
}

} // namespace

PrimaryLaunchFromSnapshot loadPrimaryLaunchFromSnapshot() {
    PrimaryLaunchFromSnapshot primary;
    const std::vector<SnapshotDataRow> rows = savedRows();
    if (rows.empty()) return primary;
    LaunchSpec spec;
    parseArgsTail(stripSnapshotWinSuffix(rows.front().args), spec);
    primary.hasPort = !spec.port.empty();
    primary.port = spec.port;
    primary.ble = spec.ble;
    primary.siglent = spec.siglent;
    primary.fnirsi = spec.fnirsi;
    primary.unit = spec.unit;
    primary.bindDeviceId = rows.front().bindDeviceId;
    return primary;
}

SnapshotWindowRect loadSnapshotWindowRectForInstance(int32_t instance) {
    for (const SnapshotDataRow& row : savedRows())
        if (instance == 0 || row.instanceId == instance) return snapshotRowRect(row);
    return {};
}

SnapshotWindowRect snapshotRowRect(const SnapshotDataRow& row) {
    SnapshotWindowRect rect;
    // The mark is looked for before trimming: a row without option text starts with it.
    const size_t mark = row.args.find(kMark);
    if (mark == std::string::npos) return rect;
    int32_t numbers[4] = {};
    if (!readFourIntegers(trimStr(row.args.substr(mark + std::string(kMark).size())), numbers)) return rect;
    if (numbers[2] < kMinSavedSide || numbers[3] < kMinSavedSide) return rect;
    rect = {true, numbers[0], numbers[1], numbers[2], numbers[3]};
    return rect;
}

void restoreSiblingInstancesFromSnapshot(const RelaunchEnvironment& environment) {
    const std::vector<SnapshotDataRow> rows = savedRows();
    if (rows.size() < 2) return;
    if (rows.size() - 1 > kMaxRelaunchedWindows)
        logErrorLine("The saved window set lists " + std::to_string(rows.size() - 1) +
                     " further windows; starting the first " + std::to_string(kMaxRelaunchedWindows));

    std::set<int32_t> used = {0};
    std::vector<RunningInstanceRow> running = acceptedProcesses(environment.processes);
    for (const RunningInstanceRow& row : running)
        if (row.spec.instanceId > 0) used.insert(row.spec.instanceId);
    int32_t next = allocateNextMervaneInstanceId(running);

    for (size_t i = 1; i < rows.size() && i <= kMaxRelaunchedWindows; ++i) {
        const SnapshotDataRow& row = rows[i];
        if (i > 1) running = acceptedProcesses(environment.processes); // windows started meanwhile
        const int32_t number = chooseNumber(row.instanceId, used, next, running);
        used.insert(number);

        std::vector<std::string> arguments = siblingArguments(row, number, i);
        std::string error;
        if ((!environment.start || !environment.start(arguments, error)) && !error.empty()) logErrorLine(error);
        sleepMs(environment.pauseMs);
    }
}
