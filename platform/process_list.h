// The running copies of this program, read from /proc: every process of our own
// user whose executable is the same file as ours (same device and inode, so a
// copy of the program elsewhere is not ours), each with its arguments exactly
// as it was started (/proc/PID/cmdline keeps the boundaries between them, so an
// argument with blanks stays one argument).
//
// Each process is read through a descriptor of its /proc folder: when its number
// is reused by a new process while we read, the old folder's descriptor fails
// instead of mixing two processes. A process that ends while we look, a kernel
// thread, or one we may not read is simply left out.
//
// Any thread; each call reads /proc anew. No tool is run and no shell is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ProgramProcess {
    int32_t pid = 0;
    std::vector<std::string> arguments; // argv[0] first
};

// Our program's processes in ascending process-id order, this process among
// them. procRoot is "/proc"; tests point it at a folder laid out the same way
// (PID/cmdline, PID/exe, and self/exe naming our executable). Only processes of
// owner are listed: this process's user when not given (tests name another).
std::vector<ProgramProcess> listProgramProcesses(const std::string& procRoot = "/proc",
                                                 std::optional<uint32_t> owner = std::nullopt);

// The arguments in a /proc/PID/cmdline text: NUL-terminated strings; a last one
// without its NUL still counts.
std::vector<std::string> splitCommandLine(const std::string& cmdline);

// Whether some process carries this number now (one we may not signal counts
// as running). A number is reused in time, so "true" may be another process.
bool processRuns(int32_t pid);
