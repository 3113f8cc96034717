#include "sim/hid_sim_port.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "model/steady_clock.h"
#include "platform/hid_device.h"
#include "sim/socket_path.h"

namespace sim {

namespace {
constexpr size_t kMaxPacketBytes = 4096;
constexpr int kTickPollMs = 0; // busy enough for 1250 reports per second; the wait below paces it
constexpr useconds_t kTickSleepUs = 500;
constexpr int kRoomPollMs = 10; // how soon a report waiting for room sees the port stop

// The port's lock as the calling thread holds it around a model's callback or
// a withInstrument call, so that input can let go of it while it waits.
thread_local std::unique_lock<std::mutex>* tModelLock = nullptr;

class ModelLock {
  public:
    explicit ModelLock(std::mutex& mutex) : lock_(mutex), outer_(tModelLock) { tModelLock = &lock_; }
    ~ModelLock() { tModelLock = outer_; }
    ModelLock(const ModelLock&) = delete;
    ModelLock& operator=(const ModelLock&) = delete;

  private:
    std::unique_lock<std::mutex> lock_;
    std::unique_lock<std::mutex>* outer_;
};
} // namespace

HidSimPort::~HidSimPort() {
    stop();
}

bool HidSimPort::start(const std::string& nodePath, std::unique_ptr<HidInstrument> instrument, int folderFd) {
    stop();
    path_ = nodePath;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        instrument_ = std::move(instrument);
        outputs_.clear();
        features_.clear();
    }
    return plugIn(folderFd);
}

bool HidSimPort::replug(const std::string& nodePath) {
    if (running_.load()) return true;
    if (!nodePath.empty()) path_ = nodePath;
    return plugIn(-1);
}

bool HidSimPort::plugIn(int folderFd) {
    // The node's lock, which a socket cannot carry itself (platform/hid_device.h),
    // is the file beside it. It is the program's to lock, so the server takes
    // no lock beside the node: one simulator serves in a tree, which holds
    // its root locked (FakeSysfs).
    if (!listener_.listen(path_, SOCK_SEQPACKET, folderFd, false, hid::kSocketLockSuffix, error_))
        return false;
    running_.store(true);
    worker_ = std::thread([this] { run(); });
    return true;
}

void HidSimPort::unplug() {
    running_.store(false);
    if (worker_.joinable()) worker_.join();
    closeClient();
    listener_.close();
}

void HidSimPort::stop() {
    unplug();
}

void HidSimPort::closeClient() {
    const int fd = client_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void HidSimPort::run() {
    uint8_t packet[kMaxPacketBytes];
    while (running_.load()) {
        pollfd p[2] = {{listener_.fd(), POLLIN, 0}, {client_.load(), POLLIN, 0}};
        ::poll(p, client_.load() >= 0 ? 2 : 1, kTickPollMs);
        if (p[0].revents & POLLIN) {
            const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0 && client_.load() >= 0) {
                ::close(fd); // one program at a time, also one that skipped the lock
            } else if (fd >= 0) {
                client_.store(fd);
                ++connections_;
                ModelLock lock(mutex_);
                if (instrument_) instrument_->onOpen(*this);
            }
        }
        const int fd = client_.load();
        if (fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            for (;;) {
                const ssize_t n = ::recv(fd, packet, sizeof packet, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    closeClient(); // the program closed the device
                    break;
                }
                if (n < 0) break;
                if (n < 2) continue;
                ModelLock lock(mutex_);
                const Report report(packet + 1, packet + n);
                if (packet[0] == static_cast<uint8_t>(hid::SocketPacket::Feature)) {
                    features_.push_back(report);
                    if (instrument_) instrument_->onFeature(report.data(), report.size(), *this);
                } else {
                    outputs_.push_back(report);
                    if (instrument_) instrument_->onOutput(report.data(), report.size(), *this);
                }
            }
        }
        if (client_.load() >= 0) {
            ModelLock lock(mutex_);
            if (instrument_) instrument_->onTick(*this, steadyNowNs());
        }
        ::usleep(kTickSleepUs);
    }
}

bool HidSimPort::input(const uint8_t* report, size_t length) {
    const int fd = client_.load();
    if (fd < 0) return false;
    const int64_t deadlineNs = steadyNowNs() + deliveryWaitMs_.load() * 1'000'000;
    for (;;) {
        if (::send(fd, report, length, MSG_NOSIGNAL) >= 0) return true;
        if (errno == EINTR) continue;
        if (errno != EAGAIN || !running_.load()) return false;
        const int64_t leftNs = deadlineNs - steadyNowNs();
        if (leftNs <= 0) return false; // the program is not reading: the report is lost
        waitForRoom(fd, static_cast<int>(std::min<int64_t>(leftNs / 1'000'000 + 1, kRoomPollMs)));
    }
}

// Waits until the program's queue may have room, without the port's lock.
void HidSimPort::waitForRoom(int fd, int timeoutMs) {
    std::unique_lock<std::mutex>* held = tModelLock && tModelLock->mutex() == &mutex_ ? tModelLock : nullptr;
    if (held) held->unlock();
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, timeoutMs);
    if (held) held->lock();
}

int64_t HidSimPort::workerCpuNs() const {
    clockid_t clock;
    timespec ts{};
    if (!running_.load() ||
        ::pthread_getcpuclockid(const_cast<std::thread&>(worker_).native_handle(), &clock) != 0 ||
        ::clock_gettime(clock, &ts) != 0)
        return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::vector<Report> HidSimPort::outputs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
}

std::vector<Report> HidSimPort::features() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return features_;
}

void HidSimPort::clearReceived() {
    std::lock_guard<std::mutex> lock(mutex_);
    outputs_.clear();
    features_.clear();
}

void HidSimPort::withInstrument(const std::function<void(HidInstrument&)>& f) {
    ModelLock lock(mutex_);
    if (instrument_) f(*instrument_);
}

} // namespace sim
