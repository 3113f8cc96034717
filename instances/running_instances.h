// The program's running windows: every window is a process of the same
// executable, found in the process list (platform/process_list.h) and read back
// from its arguments. Instance numbers for new windows are taken from them, and
// further windows are started here.
//
// Main thread only. A scan reads /proc once; callers scan on user actions, at
// start-up, and at most about once a second while a panel shows the result.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "instances/instance_command_line.h"
#include "platform/process_list.h"

struct RunningInstanceRow {
    int32_t pid = 0;
    LaunchSpec spec;
};

// Where the running copies of the program are found: the real process list by
// default; tests hand in their own.
using ProcessSource = std::function<std::vector<ProgramProcess>()>;
ProcessSource systemProcessSource();

// This process's id, as the process list gives it.
int32_t ownProcessId();

// Every process of the source with its instance command line, in its order.
std::vector<RunningInstanceRow> acceptedProcesses(const ProcessSource& source = systemProcessSource());

// The number for a new window: one above the largest running number, at least
// 1; gaps are not reused (with 0, 2 and 5 running it is 6).
int allocateNextMervaneInstanceId(const ProcessSource& source = systemProcessSource());
int allocateNextMervaneInstanceId(const std::vector<RunningInstanceRow>& running);
// Whether a window of the program other than this process runs (a window that
// relaunched this one included): the error log is then not emptied at start.
bool anotherWindowRuns(const ProcessSource& source = systemProcessSource());
// Whether a running window carries this number.
bool instanceAlreadyRunning(int32_t instance, const ProcessSource& source = systemProcessSource());

// Starts a further window: our own executable with arguments (for a new window
// "--instance" N first, then its options), detached in a session of its own, so
// it outlives this one. False with error when it could not be started.
bool startFurtherInstance(const std::vector<std::string>& arguments, std::string& error);
// How a further window is started; tests hand in their own.
using InstanceStarter = std::function<bool(const std::vector<std::string>& arguments, std::string& error)>;
