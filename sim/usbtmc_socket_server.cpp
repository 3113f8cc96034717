/*
 * One worker thread moves packets between the connected host and the simulated meter. It polls in
 * steps of a millisecond, so a stop, a hang-up request or a delayed answer is noticed without a
 * wake-up. Each pass offers at most one OUT packet to the meter, then sends the IN messages that
 * are ready. Other threads reach the running meter through withMeter, under the mutex the worker
 * takes.
 */
#include "sim/usbtmc_socket_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "model/steady_clock.h"
#include "sim/socket_path.h"

namespace sim {

namespace {
constexpr int kTickMs = 1;
constexpr size_t kMaxPacketBytes = 65536;
} // namespace

UsbtmcSocketServer::~UsbtmcSocketServer() {
    stop();
}

bool UsbtmcSocketServer::start(const std::string& path, std::unique_ptr<UsbtmcMeterSim> meter,
                               Faults faults) {
    stop();
    if (!listener_.listen(path, SOCK_SEQPACKET, -1, true, nullptr, error_)) return false;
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
    // The join comes before the clean-up because the worker uses hostFd_ and the listener until it
    // ends.
    if (worker_.joinable()) worker_.join();
    dropHost();
    listener_.close();
}

void UsbtmcSocketServer::hangUp() {
    hangUpRequested_ = true;
}

// f must not call withMeter or stop: the mutex is not recursive, and stop would join a worker that
// may be waiting for it.
void UsbtmcSocketServer::withMeter(const std::function<void(UsbtmcMeterSim&)>& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (meter_) f(*meter_);
}

void UsbtmcSocketServer::dropHost() {
    if (hostFd_ < 0) return;
    ::close(hostFd_);
    hostFd_ = -1;
    // Callers must not hold mutex_ here, which is why run locks it only after its last dropHost.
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
            pollfd p{listener_.fd(), POLLIN, 0};
            if (::poll(&p, 1, kTickMs) <= 0) continue;
            const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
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
        // While a packet is pending no input is asked for, so later ones wait in the socket; poll
        // reports a hang-up even so.
        pollfd p{hostFd_, static_cast<short>(pendingOut.empty() ? POLLIN : 0), 0};
        ::poll(&p, 1, kTickMs);
        // Both flags can be set together; testing input first reads what a host sent before it
        // left.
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
        // A refused packet stays in pendingOut and is offered again on the next pass, which keeps
        // the order.
        if (!pendingOut.empty() && meter_->bulkOut(pendingOut.data(), pendingOut.size(), now))
            pendingOut.clear();
        Bytes message;
        while (meter_->bulkIn(now, message))
            ::send(hostFd_, message.data(), message.size(), MSG_NOSIGNAL);
    }
}

} // namespace sim
