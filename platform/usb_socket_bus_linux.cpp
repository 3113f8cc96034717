// The USB layer's stand-in for tests and for trying Mervane without an
// instrument: one simulated device behind a Unix SOCK_SEQPACKET socket, which
// keeps the boundaries of its packets as USB keeps those of transfers.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/usb_bus.h"

namespace {

constexpr int kHelloTimeoutMs = 2000;
constexpr size_t kHelloMaxBytes = 4096;

// Waits for events on fd; 0 on time-out, else the returned events (POLLNVAL
// and a failed poll count as POLLERR).
short waitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeoutMs);
        if (n > 0) return (p.revents & POLLNVAL) ? POLLERR : p.revents;
        if (n == 0) return 0;
        if (errno != EINTR) return POLLERR;
    }
}

class SocketDeviceHandle : public UsbDeviceHandle {
  public:
    SocketDeviceHandle(int fd, int configuration) : fd_(fd), configuration_(configuration) {}
    ~SocketDeviceHandle() override { ::close(fd_); }

    int getConfiguration(int& value) override {
        value = configuration_;
        return 0;
    }
    int setConfiguration(int value) override {
        configuration_ = value;
        return 0;
    }
    int claimInterface(int) override { return 0; }
    int releaseInterface(int) override { return 0; }
    int setInterfaceAltSetting(int, int) override { return 0; }

    int bulkTransfer(uint8_t endpoint, uint8_t* data, size_t length, int timeoutMs,
                     size_t& transferred) override {
        transferred = 0;
        return (endpoint & usb::kEndpointIn) ? receive(data, length, timeoutMs, transferred)
                                             : send(data, length, timeoutMs, transferred);
    }

  private:
    int send(const uint8_t* data, size_t length, int timeoutMs, size_t& transferred) {
        const short ev = waitFor(fd_, POLLOUT, timeoutMs);
        if (ev == 0) return usb::kErrorTimeout;
        if (!(ev & POLLOUT)) return usb::kErrorNoDevice;
        const ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return usb::kErrorTimeout;
            return (errno == EPIPE || errno == ECONNRESET) ? usb::kErrorNoDevice : usb::kErrorIo;
        }
        transferred = static_cast<size_t>(n);
        return 0;
    }

    int receive(uint8_t* data, size_t length, int timeoutMs, size_t& transferred) {
        const short ev = waitFor(fd_, POLLIN, timeoutMs);
        if (ev == 0) return usb::kErrorTimeout;
        if (!(ev & POLLIN)) return usb::kErrorNoDevice;
        // MSG_TRUNC: the whole packet's length, so a longer one is told apart.
        const ssize_t n = ::recv(fd_, data, length, MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return usb::kErrorTimeout;
            return errno == ECONNRESET ? usb::kErrorNoDevice : usb::kErrorIo;
        }
        if (n == 0) return usb::kErrorNoDevice; // the instrument closed its end
        if (static_cast<size_t>(n) > length) {
            transferred = length;
            return usb::kErrorOverflow;
        }
        transferred = static_cast<size_t>(n);
        return 0;
    }

    int fd_;
    int configuration_;
};

class SocketSession : public UsbSession {
  public:
    explicit SocketSession(std::string path) : path_(std::move(path)) {}
    ~SocketSession() override {
        if (fd_ >= 0) ::close(fd_);
    }

    int listDevices(const std::atomic<bool>* keepGoing) override {
        if (listed_) return present_ ? 1 : 0;
        listed_ = true;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path_.size() >= sizeof address.sun_path) return 0;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) return usb::kErrorIo;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return 0; // nothing listens: nothing attached
        }
        // The wait for the first packet comes in slices: a link that is told to
        // stop must not wait out the whole time-out.
        short ready = 0;
        for (int waited = 0; ready == 0 && waited < kHelloTimeoutMs; waited += kListWaitSliceMs) {
            if (keepGoing && !keepGoing->load()) {
                ::close(fd);
                return usb::kErrorInterrupted;
            }
            ready = waitFor(fd, POLLIN, std::min(kListWaitSliceMs, kHelloTimeoutMs - waited));
        }
        uint8_t hello[kHelloMaxBytes];
        ssize_t n = -1;
        if (ready & POLLIN) n = ::recv(fd, hello, sizeof hello, MSG_DONTWAIT);
        if (n <= 0 || !parseUsbDescriptorSet(hello, static_cast<size_t>(n), device_, configs_)) {
            ::close(fd);
            return usb::kErrorIo;
        }
        fd_ = fd;
        present_ = true;
        return 1;
    }
    int deviceDescriptor(size_t index, UsbDeviceDescriptor& out) override {
        if (index != 0 || !present_) return usb::kErrorNotFound;
        out = device_;
        return 0;
    }
    int configDescriptor(size_t index, uint8_t configIndex, UsbConfigDescriptor& out) override {
        if (index != 0 || !present_ || configIndex >= configs_.size()) return usb::kErrorNotFound;
        out = configs_[configIndex];
        return 0;
    }
    std::string deviceNode(size_t) override { return path_; }
    int open(size_t index, std::unique_ptr<UsbDeviceHandle>& out) override {
        if (index != 0 || !present_) return usb::kErrorNotFound;
        if (fd_ < 0) return usb::kErrorBusy; // one open per connection
        // The instrument comes up configured, as the kernel leaves a real one.
        out = std::make_unique<SocketDeviceHandle>(
            fd_, configs_.empty() ? 0 : configs_.front().configurationValue);
        fd_ = -1;
        return 0;
    }
    void freeDeviceList() override {}

  private:
    std::string path_;
    bool listed_ = false;
    bool present_ = false; // the instrument answered with its descriptors
    int fd_ = -1;          // the connection until a handle takes it
    UsbDeviceDescriptor device_;
    std::vector<UsbConfigDescriptor> configs_;
};

class SocketBus : public UsbBus {
  public:
    explicit SocketBus(std::string path) : path_(std::move(path)) {}
    int openSession(std::unique_ptr<UsbSession>& out) override {
        out = std::make_unique<SocketSession>(path_);
        return 0;
    }

  private:
    std::string path_;
};

} // namespace

std::unique_ptr<UsbBus> makeSocketUsbBus(const std::string& path) {
    return std::make_unique<SocketBus>(path);
}
