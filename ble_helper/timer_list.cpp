/*
 * Keeps each waiting timer in two maps that must change together: one ordered by due time, whose
 * first entry runs next, and one from id to due time, which lets a cancel rebuild the first map's
 * key.
 */
#include "ble_helper/timer_list.h"

#include <algorithm>
#include <climits>

#include "model/steady_clock.h"

TimerList::TimerList(Clock clock) : clock_(std::move(clock)) {}

TimerList::TimerId TimerList::schedule(int64_t delayMs, std::function<void()> action) {
    const TimerId id = nextId_++;
    const int64_t due = clock_() + std::max<int64_t>(delayMs, 0);
    timers_.emplace(std::make_pair(due, id), std::move(action));
    dueById_.emplace(id, due);
    return id;
}

void TimerList::cancel(TimerId id) {
    const auto it = dueById_.find(id);
    if (it == dueById_.end()) return;
    timers_.erase({it->second, id});
    dueById_.erase(it);
}

bool TimerList::pending(TimerId id) const { return dueById_.count(id) != 0; }

int TimerList::runDue() {
    int ran = 0;
    for (;;) {
        if (timers_.empty()) break;
        auto first = timers_.begin();
        if (first->first.first > clock_()) break;
        // Taken out of both maps before it runs, so the action can schedule or cancel timers
        // without touching this entry.
        std::function<void()> action = std::move(first->second);
        dueById_.erase(first->first.second);
        timers_.erase(first);
        action();
        ++ran;
    }
    return ran;
}

int TimerList::msUntilNext() const {
    if (timers_.empty()) return -1;
    const int64_t left = timers_.begin()->first.first - clock_();
    // An overdue timer gives 0, since a negative result would read as no timer.
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

int64_t steadyNowMs() { return steadyNowNs() / 1000000; }
