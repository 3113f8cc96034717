#include "sim/raw_port.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace sim {

RawPort::RawPort(const std::string& path, speed_t speed) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error_ = "open " + path + ": " + std::strerror(errno);
        return;
    }
    const char* step = nullptr;
    termios t{};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        step = "flock ";
    } else {
        // Built from nothing rather than from the current settings: 8N1, receiver
        // on, modem lines ignored, no processing, reads return what is there.
        t.c_cflag = CS8 | CREAD | CLOCAL;
        if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0 || ::tcsetattr(fd, TCSANOW, &t) != 0)
            step = "tcsetattr ";
    }
    if (step) {
        error_ = step + path + ": " + std::strerror(errno);
        ::close(fd);
        return;
    }
    fd_ = fd;
}

RawPort::~RawPort() {
    if (fd_ >= 0) ::close(fd_);
}

} // namespace sim
