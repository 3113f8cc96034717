// Starting other programs: always with an argument vector, never through a
// shell, and with no descriptor of ours but standard input, output and error,
// so a child never inherits a port's lock or a pipe end. Main thread only.
#pragma once

#include <string>
#include <vector>

// Runs argv[0] (looked up on PATH) with the arguments and waits for it. The
// exit status, or -1 when it could not be started or did not exit normally.
int runAndWait(const std::vector<std::string>& argv);
