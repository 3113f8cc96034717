// Reading whatever a descriptor has, waiting for it at most a time-out. The
// waits go through poll (fd_wait.h).
#pragma once

#include <cstddef>

// Waits up to timeoutMs for fd to become readable, then reads at most capacity
// bytes once. Returns the count read (above 0); 0 when nothing arrived in time
// (a non-blocking read that found nothing counts the same); -1 when the wait or
// the read failed or the other side is gone (hang-up, end of file), with errno
// set (EIO for a hang-up), and at once with EINVAL for a capacity of 0.
// Callable from any thread.
long readWithin(int fd, void* buffer, size_t capacity, int timeoutMs);
