// Opens a serial port path the way the program's probe thread does, for tests
// that hand a descriptor to a port probe: read-write, non-blocking, not the
// controlling terminal, close-on-exec, an exclusive lock taken without
// waiting, and raw 8N1 settings at the given speed. Owns the descriptor.
#pragma once

#include <string>
#include <termios.h>

namespace sim {

class RawPort {
  public:
    explicit RawPort(const std::string& path, speed_t speed = B115200);
    ~RawPort();
    RawPort(const RawPort&) = delete;
    RawPort& operator=(const RawPort&) = delete;

    int fd() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    // Why opening failed: the step, the path and the system's text.
    const std::string& error() const { return error_; }

  private:
    int fd_ = -1;
    std::string error_;
};

} // namespace sim
