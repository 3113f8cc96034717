// The test binaries double as child processes for the tests of process
// starting and discovery: started with MERVANE_TEST_CHILD in their
// environment they do one small job instead of running the tests.
//
//   MERVANE_TEST_CHILD=report:PATH  write PATH: one "arg <text>" line per argument,
//                                   one "fd <n>" line per open descriptor, and
//                                   "session-leader yes|no", "group-leader yes|no";
//                                   then exit 0
//   MERVANE_TEST_CHILD=wait         sleep until killed (at most a minute)
//   MERVANE_TEST_CHILD=ble-link     start the Bluetooth LE link as the window does;
//                                   once it has a reason to show (the helper runs
//                                   and has reported), write "ready" on standard
//                                   output; then sleep until killed (at most a minute)
//
// A test binary started with a window's options ("--instance") but without the
// variable exits at once: a further window started by mistake never runs the
// whole suite.
#pragma once

namespace testchild {

constexpr const char* kVariable = "MERVANE_TEST_CHILD";

// -1 when this process is not a child and should run the tests; otherwise the
// exit code of the child's job.
int runIfChild(int argc, char** argv);

// The id of a process that has just ended and been reaped: a number that no
// process carries (until the system hands it out again, long after).
int endedProcessId();

} // namespace testchild
