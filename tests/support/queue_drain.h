// Everything a link has queued so far, in order, taken off its queue.
#pragma once

#include <vector>

#include "model/measurement_queue.h"

inline std::vector<MeasurementData> drainQueue(MeasurementQueue& queue) {
    std::vector<MeasurementData> out;
    MeasurementData d;
    while (queue.tryDequeue(d))
        out.push_back(d);
    return out;
}
