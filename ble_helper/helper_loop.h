// The helper program's run: its first line, its process rules, and the one
// poll loop that serves the Bluetooth central, the timers and the stop signals
// until SIGTERM or SIGINT.
#pragma once

// Returns the exit code: 0 after a stop signal (the held meter disconnected
// first), or when the parent had already ended.
int runHelper();
