// The helper's timers: one list, run from its single poll loop in place of a
// dispatch queue. Each timer fires once; a timer can be cancelled or re-armed
// by cancelling it and scheduling again. The clock is injectable, so the
// delegate's timing is tested with a manual clock. Single thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

class TimerList {
  public:
    using Clock = std::function<int64_t()>; // milliseconds on a monotonic clock
    using TimerId = uint64_t;               // 0 never names a timer

    explicit TimerList(Clock clock);

    // Runs action once, delayMs from now. Timers due at the same time run in
    // the order they were scheduled.
    TimerId schedule(int64_t delayMs, std::function<void()> action);
    // Forgets a timer that has not fired; harmless for 0 or a fired timer.
    void cancel(TimerId id);
    bool pending(TimerId id) const;
    void clear() { timers_.clear(), dueById_.clear(); }

    // Runs every timer that is due now, also those that a running action
    // schedules with no delay; returns how many ran.
    int runDue();
    // Milliseconds until the next timer is due (0 when one is due), or -1 when
    // none is set: a poll time-out.
    int msUntilNext() const;

  private:
    Clock clock_;
    TimerId nextId_ = 1;
    // (due time, id): ids grow, so equal due times keep their order.
    std::map<std::pair<int64_t, TimerId>, std::function<void()>> timers_;
    std::map<TimerId, int64_t> dueById_;
};

// Milliseconds on the steady clock: the helper's real clock.
int64_t steadyNowMs();
