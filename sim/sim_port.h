// Simulated serial instruments on pseudo-terminals. A SimPort opens a
// pseudo-terminal pair and keeps the controlling side; the program under test
// opens the other side by its path as it would a USB serial port. A worker
// thread reads what the program sends, hands it to the instrument model and
// writes the model's answers back, through the fault options below.
// Closing the controlling side (hangUp) is a real unplug for the program.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

struct Faults {
    bool silent = false;  // read everything, answer nothing
    int replyDelayMs = 0; // answer late
    int dropEveryNth = 0; // drop every Nth reply (0: never)
    int dropOnlyReply = 0; // drop the Nth reply, counted from 1, and no other (0: none)
    bool garbage = false; // answer with noise instead of the protocol
    std::string unreadable; // when set, every reply is this text instead (an error string, say)
};

class SimPort;

// An instrument model. Called on the port's worker thread only.
class Instrument {
  public:
    virtual ~Instrument() = default;
    // Bytes the program wrote. Instruments that only talk ignore them.
    virtual void onReceive(const uint8_t* data, size_t length, SimPort& port) {
        (void)data;
        (void)length;
        (void)port;
    }
    // Called about every millisecond; streaming instruments send from here.
    virtual void onTick(SimPort& port, int64_t nowNs) {
        (void)port;
        (void)nowNs;
    }
};

class SimPort {
  public:
    SimPort();
    ~SimPort();
    SimPort(const SimPort&) = delete;
    SimPort& operator=(const SimPort&) = delete;

    // Opens the pseudo-terminal and starts serving the instrument. False with a
    // message in error() when the pseudo-terminal cannot be made.
    bool start(std::unique_ptr<Instrument> instrument, Faults faults = {});
    void stop();

    // Path of the side the program opens, e.g. /dev/pts/7.
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

    // Closes the controlling side: the program sees a hang-up.
    void hangUp();

    // The speed the program set on its side of the line, in baud; -1 when it
    // cannot be read. A pseudo-terminal passes bytes at any speed, so an
    // instrument that talks at one speed only checks it here.
    int32_t lineSpeed() const;

    // A reply from the model: goes through the fault options.
    void reply(const uint8_t* data, size_t length);
    void reply(const std::string& text) { reply(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }
    void reply(const Bytes& bytes) { reply(bytes.data(), bytes.size()); }
    // Replies go to sink instead of the line, past the fault options: for a
    // model that is never served on a pseudo-terminal (the USBTMC simulator
    // frames the replies itself). Set before the model first replies.
    void setReplySink(std::function<void(const uint8_t*, size_t)> sink) { sink_ = std::move(sink); }
    // Raw output that bypasses the fault options (streaming noise, tests).
    void writeRaw(const uint8_t* data, size_t length);

    // Everything the program wrote so far, and a way to forget it.
    Bytes received() const;
    std::string receivedText() const;
    void clearReceived();
    size_t replyCount() const { return replies_.load(); }

    void setFaults(const Faults& f);
    Faults faults() const;

    // Runs f on the worker thread's model under the port's lock (for tests that
    // change an instrument's state while it runs).
    void withInstrument(const std::function<void(Instrument&)>& f);
    // The same, for a test that knows which model it started the port with.
    template <typename Model, typename F> void withModel(F&& f) {
        withInstrument([&](Instrument& i) { f(static_cast<Model&>(i)); });
    }

  private:
    void run();
    void writeAll(const uint8_t* data, size_t length);

    int master_ = -1;
    int slave_ = -1; // kept open so the line exists while the program has it closed
    std::string path_;
    std::string error_;
    std::unique_ptr<Instrument> instrument_;
    std::thread worker_;
    std::atomic<bool> running_{false};
    mutable std::mutex mutex_; // guards instrument_, received_, faults_
    Bytes received_;
    Faults faults_;
    std::atomic<size_t> replies_{0};
    uint32_t noise_ = 0x12345678u;
    std::function<void(const uint8_t*, size_t)> sink_;
};

} // namespace sim
