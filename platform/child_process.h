// Starting other programs: always with an argument vector, never through a
// shell, and with no descriptor of ours but standard input, output and error,
// so a child never inherits a port's lock or a pipe end. Main thread only.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Runs argv[0] (looked up on PATH) with the arguments and waits for it. The
// exit status, or -1 when it could not be started or did not exit normally.
int runAndWait(const std::vector<std::string>& argv);

// A child that runs while its starter goes on: its standard output comes back
// through a pipe read without waiting, so a frame loop keeps drawing while,
// say, a desktop dialog is open. Standard input and standard error are
// /dev/null. The destructor ends a child that still runs (SIGTERM) and reaps it.
class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0], looked up on PATH. False when it could not be started:
    // notFound() then tells a program that is not installed, error() the
    // operation and the system's reason. Refused while a child still runs.
    bool start(const std::vector<std::string>& argv);
    // Takes what the child wrote so far and reaps it once it has ended; never
    // waits. True once the child has ended (and all its output is in output()).
    bool poll();
    bool running() const { return pid_ > 0; }
    // The exit status of the child that ended; -1 when it was ended by a signal.
    int exitStatus() const { return exitStatus_; }
    const std::string& output() const { return output_; }
    bool notFound() const { return notFound_; }
    const std::string& error() const { return error_; }
    // Ends a running child with SIGTERM and reaps it.
    void terminate();

  private:
    void readAvailable();
    void closePipe();

    pid_t pid_ = -1;
    int outFd_ = -1;
    int exitStatus_ = -1;
    bool notFound_ = false;
    std::string output_;
    std::string error_;
};
