// Starting other programs: always with an argument vector, never through a
// shell, and with no descriptor of ours but standard input, output and error,
// so a child never inherits a port's lock or a pipe end. Main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Runs argv[0] (looked up on PATH) with the arguments and waits for it. The
// exit status, or -1 when it could not be started or did not exit normally.
int runAndWait(const std::vector<std::string>& argv);

// Starts argv[0] (looked up on PATH) in a session of its own and returns at
// once: true when it started. The child is reaped in the background as soon as
// it ends; onExit, when given, then runs on that background thread with its
// exit status (-1 when it did not exit normally).
bool spawnDetached(const std::vector<std::string>& argv, std::function<void(int exitStatus)> onExit = {});
