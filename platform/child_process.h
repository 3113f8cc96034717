// Starting other programs: always with an argument vector, never through a
// shell, and with no descriptor of ours but standard input, output and error,
// so a child never inherits a port's lock or a pipe end.
#pragma once

#include <atomic>
#include <string>
#include <sys/types.h>
#include <vector>

// Runs argv[0] (looked up on PATH) with the arguments and waits for it. The
// exit status, or -1 when it could not be started or did not exit normally.
// Main thread only.
int runAndWait(const std::vector<std::string>& argv);

// A child program whose standard output we read through a pipe: standard input
// and error on /dev/null, every other descriptor closed, the signal mask and
// dispositions at their defaults (what we block or ignore is ours alone).
// Signals go through a pidfd, so they can never reach another process that
// took the child's number after it was reaped.
//
// Threads: one thread reads (outputFd, waitOutputOrExit) and reaps; any thread
// may signal and wait for the exit. The destructor (one thread, after the
// others are done with it) ends and reaps a child that is still running.
class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts path (looked up on PATH when it has no slash) with args in
    // workingDir (empty: ours). False when it could not be started, with
    // error() naming the step and the system's reason.
    bool start(const std::string& path, const std::vector<std::string>& args, const std::string& workingDir);
    const std::string& error() const { return error_; }

    int outputFd() const { return outFd_; }

    enum class Wake { Output, Exited, Error };
    // Waits until output is readable (or at its end), or the child has exited.
    Wake waitOutputOrExit();
    // Waits up to timeoutMs (-1: no limit) for the child to exit; true when it has.
    bool waitExit(int timeoutMs) const;
    // Sends sig; harmless once the child has exited.
    void signal(int sig) const;
    // Collects the ended child so no zombie is left; waits for it when it is
    // still running. Its exit code, or -1 when a signal ended it (or for a
    // later call: the first one collects it).
    int reap();

  private:
    pid_t pid_ = -1;
    int pidFd_ = -1;
    int outFd_ = -1;
    std::atomic<bool> reaped_{false};
    std::string error_;
};
