#include "platform/serial_port.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/number_text.h"
#include "platform/fd_wait.h"

namespace {

constexpr int kOutputPollMs = 1;
constexpr int kCloseOutputWaitMs = 100;

struct SpeedEntry {
    int32_t baud;
    speed_t constant; // 0: no Bnnn constant on this system, set through termios2
};

constexpr SpeedEntry kSpeeds[] = {
    {9600, B9600},     {19200, B19200},   {38400, B38400}, {57600, B57600},
    {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#else
    {460800, 0},
#endif
};

const SpeedEntry* findSpeed(int32_t baud) {
    for (const auto& s : kSpeeds)
        if (s.baud == baud) return &s;
    return nullptr;
}

void fail(SerialPortError* error, SerialFailure failure, const std::string& message) {
    if (!error) return;
    error->failure = failure;
    error->message = message;
}

std::string osText(const char* operation, const std::string& path, int err) {
    return std::string(operation) + " " + path + ": " + std::strerror(err);
}

// Puts the speed into t when it has a constant; false for a speed that must go
// through termios2 after the settings are applied.
bool putSpeed(termios& t, const SpeedEntry& speed) {
    if (speed.constant == 0) return false;
    ::cfsetispeed(&t, speed.constant);
    ::cfsetospeed(&t, speed.constant);
    return true;
}

// Applies t and, for a speed without a constant, the speed through termios2.
bool applySettings(int fd, termios& t, const SpeedEntry& speed, const std::string& path,
                   SerialPortError* error) {
    const bool standard = putSpeed(t, speed);
    if (!standard) {
        // Leave a defined standard speed in the classic settings first.
        ::cfsetispeed(&t, B9600);
        ::cfsetospeed(&t, B9600);
    }
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        fail(error, SerialFailure::SetAttributes, osText("tcsetattr", path, errno));
        return false;
    }
    if (!standard && !setSerialSpeedCustom(fd, speed.baud)) {
        fail(error, SerialFailure::SetSpeed,
             osText(cFormat("set %d baud (termios2) on", speed.baud).c_str(), path, errno));
        return false;
    }
    return true;
}

} // namespace

bool serialSpeedSupported(int32_t baud) { return findSpeed(baud) != nullptr; }

int openSerialPortRaw(const std::string& path, int32_t baud, termios* saved, SerialPortError* error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fail(error, SerialFailure::Open, osText("open", path, errno));
        return -1;
    }
    // Whoever holds the lock owns the port; nobody waits for it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        fail(error, SerialFailure::Locked, osText("flock", path, err));
        return -1;
    }
    termios found{};
    if (::tcgetattr(fd, &found) != 0) {
        const int err = errno;
        ::close(fd);
        fail(error, SerialFailure::GetAttributes, osText("tcgetattr", path, err));
        return -1;
    }
    if (saved) *saved = found;
    const SpeedEntry* speed = findSpeed(baud);
    if (!speed) {
        ::close(fd);
        fail(error, SerialFailure::UnsupportedSpeed, cFormat("%d baud on ", baud) + path + ": not supported");
        return -1;
    }
    // Built from nothing rather than from the port's settings, so nothing a
    // previous user left (echo, CR/LF mapping, flow control) survives.
    termios raw{};
    raw.c_cflag = CS8 | CREAD | CLOCAL;
    if (!applySettings(fd, raw, *speed, path, error)) {
        ::close(fd);
        return -1;
    }
    flushBoth(fd);
    return fd;
}

bool setSerialSpeed(int fd, int32_t baud, const std::string& path, SerialPortError* error) {
    if (fd < 0) {
        fail(error, SerialFailure::Open, "set speed on " + path + ": port not open");
        return false;
    }
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        fail(error, SerialFailure::GetAttributes, osText("tcgetattr", path, errno));
        return false;
    }
    const SpeedEntry* speed = findSpeed(baud);
    if (!speed) {
        fail(error, SerialFailure::UnsupportedSpeed, cFormat("%d baud on ", baud) + path + ": not supported");
        return false;
    }
    return applySettings(fd, t, *speed, path, error);
}

bool setModemLinesDtrLowRtsHigh(int fd) {
    int lines = 0;
    if (::ioctl(fd, TIOCMGET, &lines) != 0) return false;
    lines &= ~(TIOCM_DTR | TIOCM_RTS);
    lines |= TIOCM_RTS;
    return ::ioctl(fd, TIOCMSET, &lines) == 0;
}

bool restoreSerialSettings(int fd, const termios& saved) { return ::tcsetattr(fd, TCSANOW, &saved) == 0; }

bool waitOutputSent(int fd, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0) return false;
        if (queued <= 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        sleepMs(kOutputPollMs);
    }
}

void closeSerialPort(int fd, const termios* saved) {
    if (fd < 0) return;
    // A release command written just before (SYST:LOC, a stop packet) gets its
    // moment to leave; whatever is still queued then is dropped.
    waitOutputSent(fd, kCloseOutputWaitMs);
    ::tcflush(fd, TCOFLUSH);
    if (saved) restoreSerialSettings(fd, *saved);
    ::close(fd);
}

SerialReadResult readSerialPort(int fd, uint8_t* buffer, size_t capacity, int timeoutMs) {
    SerialReadResult result;
    switch (waitReadable(fd, timeoutMs)) {
    case FdWait::Timeout:
        return result;
    case FdWait::HangUp:
        result.status = SerialReadStatus::DeviceLost;
        return result;
    case FdWait::Error:
        result.status = SerialReadStatus::Error;
        result.error = errno;
        return result;
    case FdWait::Ready:
        break;
    }
    if (capacity == 0) return result;
    const ssize_t n = ::read(fd, buffer, capacity);
    if (n > 0) {
        result.status = SerialReadStatus::Data;
        result.count = static_cast<size_t>(n);
        return result;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return result;
        result.error = errno;
        // A pseudo-terminal whose other side closed, and some USB serial
        // drivers after an unplug, answer EIO.
        result.status = errno == EIO ? SerialReadStatus::DeviceLost : SerialReadStatus::Error;
        return result;
    }
    // With VMIN and VTIME 0 an empty read is normal; after poll said readable it
    // is either a race with the data or the hung-up line the kernel leaves
    // behind an unplugged device. Ask once more, without waiting.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
        result.status = SerialReadStatus::DeviceLost;
    return result;
}

long writeSerialPort(int fd, const void* data, size_t length) {
    for (;;) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

std::string describeSerialRead(const SerialReadResult& result, const std::string& path) {
    switch (result.status) {
    case SerialReadStatus::DeviceLost:
        return result.error ? osText("read", path, result.error) + " (device lost)"
                            : "read " + path + ": hang-up (device lost)";
    case SerialReadStatus::Error:
        return osText("read", path, result.error);
    case SerialReadStatus::Data:
    case SerialReadStatus::Nothing:
        break;
    }
    return {};
}
