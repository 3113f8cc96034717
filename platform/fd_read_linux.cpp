#include "platform/fd_read.h"

#include <cassert>
#include <cerrno>
#include <unistd.h>

#include "platform/fd_wait.h"

long readWithin(int fd, void* buffer, size_t capacity, int timeoutMs) {
    assert(capacity > 0 && "a full buffer would make every wait return at once");
    switch (waitReadable(fd, timeoutMs)) {
    case FdWait::Timeout:
        return 0;
    case FdWait::HangUp:
        errno = EIO;
        return -1;
    case FdWait::Error:
        return -1;
    case FdWait::Ready:
        break;
    }
    const ssize_t n = ::read(fd, buffer, capacity);
    if (n > 0) return static_cast<long>(n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    // A terminal that polls readable and then reads nothing has been hung up.
    if (n == 0) errno = EIO;
    return -1;
}
