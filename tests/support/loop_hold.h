// Holds a link's thread at a hook of its loop, as a stop of the program (Ctrl+Z)
// or a stalled machine would, while the simulated instrument goes on sending:
// arm() makes the next call of the hook block until release(). Declare it after
// the link's rig: it lets the thread go before the rig stops the link, even
// when an assertion ends the test early.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace linktest {

class LoopHold {
  public:
    LoopHold() : s_(std::make_shared<Shared>()) {}
    ~LoopHold() { release(); }
    LoopHold(const LoopHold&) = delete;
    LoopHold& operator=(const LoopHold&) = delete;

    // For the link's test hook; keeps what it needs alive on its own.
    std::function<void()> hook() const {
        std::shared_ptr<Shared> s = s_;
        return [s] { s->pass(); };
    }
    void arm() {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->armed = true;
    }
    // The link's thread is blocked at the hook.
    bool waitHeld(int timeoutMs = testenv::kEventuallyMs) {
        std::unique_lock<std::mutex> lock(s_->mutex);
        return s_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return s_->held; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->armed = false;
        s_->changed.notify_all();
    }

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool armed = false;
        bool held = false;
        void pass() {
            std::unique_lock<std::mutex> lock(mutex);
            if (!armed) return;
            held = true;
            changed.notify_all();
            changed.wait(lock, [&] { return !armed; });
            held = false;
        }
    };
    std::shared_ptr<Shared> s_;
};

// The counts of the lines "Held up for X s - dropped N <what> that waited
// meanwhile" in text, in order.
inline std::vector<unsigned long long> heldDropCounts(const std::string& text, const std::string& what) {
    const std::regex line("Held up for [0-9]+\\.[0-9] s - dropped ([0-9]+) " + what +
                          " that waited meanwhile");
    std::vector<unsigned long long> counts;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        counts.push_back(std::stoull((*it)[1].str()));
    return counts;
}

} // namespace linktest
