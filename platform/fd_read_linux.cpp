#include "platform/fd_read.h"

#include <cerrno>
#include <cstdint>

#include "platform/serial_port.h"

long readWithin(int fd, void* buffer, size_t capacity, int timeoutMs) {
    // A full buffer would make every wait return at once while data is pending,
    // and a caller's wait loop would spin: refuse it without waiting.
    if (capacity == 0) {
        errno = EINVAL;
        return -1;
    }
    const SerialReadResult r = readSerialPort(fd, static_cast<uint8_t*>(buffer), capacity, timeoutMs);
    switch (r.status) {
    case SerialReadStatus::Data:
        return static_cast<long>(r.count);
    case SerialReadStatus::Nothing:
        return 0;
    case SerialReadStatus::DeviceLost:
        errno = r.error ? r.error : EIO;
        return -1;
    case SerialReadStatus::Error:
        errno = r.error;
        return -1;
    }
    return -1;
}
