// Starting other programs: our own executable for further windows, the
// desktop's opener for links, a folder dialog, the Bluetooth helper.
//
// Every child is started with posix_spawn and an argument vector, never through
// a shell, so no character of an argument is interpreted. In the child:
// - every descriptor from 3 up is closed (a child must never inherit a serial
//   port's lock, the error log or a pipe end), whatever its close-on-exec flag;
// - standard input reads /dev/null; standard output and error are ours, a pipe
//   the caller reads, or /dev/null, as the options say;
// - every signal has its default action and none is blocked (our handlers and
//   masks stay with us);
// - by default the child leads a session of its own, so a terminal's hang-up or
//   a Ctrl-C meant for us does not reach it.
//
// A child is reaped by its owner (poll or wait) or, once detached or dropped
// while still running, by reapDetachedChildren(), which the frame loop calls;
// nothing here ever blocks unless wait() or runAndWait() is asked for, and
// nothing kills a child unless signal() is asked for.
//
// Main thread for starting and reaping, unless said otherwise: a child whose
// reaping is left to another thread (the Bluetooth helper, reaped by its
// link's read thread) is signalled and waited for from the main thread through
// signal() and waitExit(), which hold no number that reaping could free: they
// go through a pidfd. Pipe ends may be read on any thread.
// Failures are values whose text names the operation, the program and the
// system's reason ("posix_spawn zenity: No such file or directory").
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

enum class ChildOutput {
    Inherit, // our own standard output or error
    Discard, // /dev/null
    Pipe,    // a pipe whose read end the caller takes (non-blocking, close-on-exec)
};

struct SpawnOptions {
    ChildOutput output = ChildOutput::Inherit; // standard output
    ChildOutput errors = ChildOutput::Inherit; // standard error
    bool newSession = true;                    // setsid in the child
    bool newProcessGroup = false;              // without a new session: a process group of its own
    bool searchPath = true;                    // argv[0] without a slash is looked up on PATH
    std::string workingDirectory;              // empty: ours
};

class ChildProcess {
  public:
    ChildProcess() = default;
    // A child still running is handed to reapDetachedChildren(); its pipe ends close.
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] with argv. True once the program runs; false with error when
    // it could not be started (nothing is left behind then).
    bool start(const std::vector<std::string>& argv, const SpawnOptions& options, std::string& error);

    pid_t pid() const { return pid_; } // -1 when not started or reaped
    bool running() const { return pid_ > 0; }
    int outputFd() const { return outFd_; } // read end of the output pipe, or -1
    int errorsFd() const { return errFd_; } // read end of the error pipe, or -1

    // Never blocks. True once the child has ended (it is reaped then); exitCode
    // receives its exit status, or -1 when a signal ended it.
    bool poll(int* exitCode = nullptr);
    // Blocks until the child ends; its exit status, or -1 (signal, or not started).
    int wait();
    // Sends sig to the child; false when it is not running. Any thread: it never
    // reaches a process that took the child's number after it was reaped.
    bool signal(int sig);

    // Waiting from a thread other than the reaping one. Both need Linux 5.3 or
    // later (pidfd); without it waitOutputOrExit waits for output alone and
    // waitExit sleeps its time-out (none without one) and answers false.
    enum class Wake { Output, Exited, Error };
    // Blocks until the output pipe has data or is at its end, or the child has ended.
    Wake waitOutputOrExit() const;
    // Waits up to timeoutMs (-1: no limit) for the child to end, without
    // collecting it; true once it has. Any thread.
    bool waitExit(int timeoutMs) const;
    // Lets the child run on by itself; reapDetachedChildren() collects its end.
    void detach();

  private:
    void closePipes();
    void closePidFd();
    pid_t pid_ = -1;
    int pidFd_ = -1; // refers to the child until closed, also once it is reaped
    int outFd_ = -1;
    int errFd_ = -1;
};

// Collects every detached child that has ended. Never blocks; cheap enough to
// call once per frame.
void reapDetachedChildren();
// How many detached children have not been collected yet.
size_t detachedChildCount();

// Runs argv[0] (looked up on PATH) with the arguments and waits for it. The
// exit status, or -1 when it could not be started or did not exit normally.
int runAndWait(const std::vector<std::string>& argv);

// Starts argv[0] (looked up on PATH) in a session of its own and returns at
// once: true when it started. The child is reaped in the background as soon as
// it ends; onExit, when given, then runs on that background thread with its
// exit status (-1 when it did not exit normally).
bool spawnDetached(const std::vector<std::string>& argv, std::function<void(int exitStatus)> onExit = {});
