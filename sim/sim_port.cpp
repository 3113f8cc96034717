/*
 * Runs an instrument model behind a pseudo-terminal. start() opens both sides and launches a
 * worker, which passes incoming bytes to the model and ticks it; the model answers through
 * reply(), which applies the faults and ends in writeAll(). mutex_ is held during both model
 * callbacks and is not recursive, so a model must not call the members that lock it, such as
 * received() or setFaults(). The descriptors carry no lock: they are closed only after the worker
 * has been joined.
 */
#include "sim/sim_port.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "model/steady_clock.h"
#include "platform/serial_port.h"

namespace sim {


SimPort::SimPort() = default;

SimPort::~SimPort() {
    stop();
}

bool SimPort::start(std::unique_ptr<Instrument> instrument, Faults faults) {
    // Ends an earlier run first, so no old worker is using master_ when it is replaced.
    stop();
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        // The message is built before close(), which could overwrite errno.
        error_ = std::string("posix_openpt: ") + std::strerror(errno);
        if (master_ >= 0) ::close(master_);
        master_ = -1;
        return false;
    }
    const char* name = ::ptsname(master_);
    // ptsname returns a shared buffer, hence the copy. A null result leaves an empty path, and the
    // open below then fails with a message.
    path_ = name ? name : "";
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        error_ = "open " + path_ + ": " + std::strerror(errno);
        ::close(master_);
        master_ = -1;
        return false;
    }
    // A raw line from the start: no echo, no line editing, no CR/LF mapping.
    termios t{};
    if (::tcgetattr(slave_, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
    }
    // Non-blocking, so a full line returns EAGAIN to writeAll() instead of holding the worker
    // forever.
    const int flags = ::fcntl(master_, F_GETFL);
    ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        instrument_ = std::move(instrument);
        faults_ = faults;
        received_.clear();
    }
    replies_ = 0;
    running_ = true;
    // Started last, because the worker uses the descriptors, instrument and counters set above.
    worker_ = std::thread([this] { run(); });
    return true;
}

void SimPort::stop() {
    running_ = false;
    // The join must come before the closes, since the worker still polls master_. It ends soon
    // after running_ turns false, as poll waits at most 1 ms. Calling stop() again, or before any
    // start(), does no harm to the state.
    if (worker_.joinable()) worker_.join();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    master_ = -1;
    slave_ = -1;
}

void SimPort::hangUp() {
    running_ = false;
    if (worker_.joinable()) worker_.join();
    // The program sees the hang-up only once no other descriptor holds the line.
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

int32_t SimPort::lineSpeed() const {
    // Both descriptors of this side name the same terminal, so a speed set by the program can be
    // read through slave_.
    return slave_ >= 0 ? serialSpeedOf(slave_) : -1;
}

void SimPort::run() {
    uint8_t buf[4096];
    while (running_) {
        pollfd p{master_, POLLIN, 0};
        // The 1 ms timeout also paces onTick when no data arrives.
        const int n = ::poll(&p, 1, 1);
        if (n > 0 && (p.revents & POLLIN)) {
            const ssize_t got = ::read(master_, buf, sizeof buf);
            if (got > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.insert(received_.end(), buf, buf + got);
                if (instrument_) instrument_->onReceive(buf, static_cast<size_t>(got), *this);
            }
        } else if (n > 0) {
            // EIO/HUP while nobody has the line open beyond us; just wait.
            ::usleep(1000);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (instrument_) instrument_->onTick(*this, steadyNowNs());
    }
}

// Called with mutex_ held (from the model's callbacks).
void SimPort::reply(const uint8_t* data, size_t length) {
    // Counted before the sink and the faults, so dropped replies are included in replyCount().
    // With dropEveryNth at 3, replies 3, 6 and 9 are lost.
    const size_t n = ++replies_;
    if (sink_) {
        sink_(data, length);
        return;
    }
    if (faults_.silent) return;
    if (faults_.dropEveryNth > 0 && n % static_cast<size_t>(faults_.dropEveryNth) == 0) return;
    if (faults_.dropOnlyReply > 0 && n == static_cast<size_t>(faults_.dropOnlyReply)) return;
    if (faults_.replyDelayMs > 0) ::usleep(static_cast<useconds_t>(faults_.replyDelayMs) * 1000);
    if (faults_.garbage) {
        Bytes noise(length ? length : 8);
        for (auto& b : noise) {
            // A linear congruential step from a fixed seed, so the noise repeats from one fresh
            // port to the next. An empty reply still yields 8 bytes.
            noise_ = noise_ * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(noise_ >> 24);
        }
        writeAll(noise.data(), noise.size());
        return;
    }
    if (!faults_.unreadable.empty()) {
        writeAll(reinterpret_cast<const uint8_t*>(faults_.unreadable.data()), faults_.unreadable.size());
        return;
    }
    writeAll(data, length);
}

void SimPort::writeRaw(const uint8_t* data, size_t length) {
    writeAll(data, length);
}

void SimPort::writeAll(const uint8_t* data, size_t length) {
    size_t done = 0;
    int spins = 0;
    while (done < length && master_ >= 0) {
        const ssize_t w = ::write(master_, data + done, length - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        // spins is not reset on progress, so one call waits about a second in total (2000 times
        // 0.5 ms) before the rest of the data is given up.
        if (w < 0 && (errno == EAGAIN || errno == EINTR) && ++spins < 2000) {
            ::usleep(500); // the line is full: the program is not reading
            continue;
        }
        return;
    }
}

Bytes SimPort::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::string SimPort::receivedText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::string(received_.begin(), received_.end());
}

void SimPort::clearReceived() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
}

void SimPort::setFaults(const Faults& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = f;
}

Faults SimPort::faults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

void SimPort::withInstrument(const std::function<void(Instrument&)>& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    // f runs with mutex_ held, so it must not call members of this port that take the lock.
    if (instrument_) f(*instrument_);
}

} // namespace sim
