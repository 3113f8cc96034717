#include "sim/usbtmc_socket_server.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "model/steady_clock.h"
#include "sim/socket_path.h"

namespace sim {

namespace {
constexpr int kTickMs = 1;
constexpr size_t kMaxPacketBytes = 65536;
constexpr int kListenBacklog = 4;
} // namespace

UsbtmcSocketServer::~UsbtmcSocketServer() {
    stop();
}

bool UsbtmcSocketServer::start(const std::string& path, std::unique_ptr<UsbtmcMeterSim> meter,
                               Faults faults) {
    stop();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        error_ = "socket path too long: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (!claimSocketPath(path, error_)) return false;
    listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) {
        error_ = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, kListenBacklog) != 0) {
        error_ = "bind " + path + ": " + std::strerror(errno);
        ::close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    path_ = path;
    meter->setFaults(faults);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        meter_ = std::move(meter);
    }
    running_ = true;
    worker_ = std::thread([this] { run(); });
    return true;
}

void UsbtmcSocketServer::stop() {
    running_ = false;
    if (worker_.joinable()) worker_.join();
    dropHost();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(path_.c_str());
    }
    listenFd_ = -1;
}

void UsbtmcSocketServer::hangUp() {
    hangUpRequested_ = true;
}

void UsbtmcSocketServer::withMeter(const std::function<void(UsbtmcMeterSim&)>& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (meter_) f(*meter_);
}

void UsbtmcSocketServer::dropHost() {
    if (hostFd_ < 0) return;
    ::close(hostFd_);
    hostFd_ = -1;
    std::lock_guard<std::mutex> lock(mutex_);
    if (meter_) meter_->reset();
}

void UsbtmcSocketServer::run() {
    Bytes pendingOut; // an OUT packet the meter refuses for now; nothing more is read meanwhile
    std::vector<uint8_t> packet(kMaxPacketBytes);
    while (running_) {
        if (hangUpRequested_.exchange(false)) {
            dropHost();
            pendingOut.clear();
        }
        if (hostFd_ < 0) {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, kTickMs) <= 0) continue;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) continue;
            hostFd_ = fd;
            ++hosts_;
            Bytes hello;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                meter_->reset();
                hello = encodeUsbDescriptorSet(meter_->deviceDescriptor(), meter_->configs());
            }
            ::send(hostFd_, hello.data(), hello.size(), MSG_NOSIGNAL);
            continue;
        }
        pollfd p{hostFd_, static_cast<short>(pendingOut.empty() ? POLLIN : 0), 0};
        ::poll(&p, 1, kTickMs);
        if (p.revents & POLLIN) {
            const ssize_t n = ::recv(hostFd_, packet.data(), packet.size(), 0);
            if (n <= 0) {
                dropHost();
                continue;
            }
            pendingOut.assign(packet.begin(), packet.begin() + n);
        } else if (p.revents & (POLLHUP | POLLERR)) {
            dropHost();
            pendingOut.clear();
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        const int64_t now = steadyNowNs();
        if (!pendingOut.empty() && meter_->bulkOut(pendingOut.data(), pendingOut.size(), now))
            pendingOut.clear();
        Bytes message;
        while (meter_->bulkIn(now, message))
            ::send(hostFd_, message.data(), message.size(), MSG_NOSIGNAL);
    }
}

} // namespace sim
