// FIXME: the window-set file is read, written and relaunched by the instances
// change. Until then no set is ever found, so every start behaves as a first
// start, and saving one says that it cannot be saved yet.
#include "instances/window_set.h"

PrimaryLaunchFromSnapshot loadPrimaryLaunchFromSnapshot() { return {}; }

SnapshotWindowRect loadSnapshotWindowRectForInstance(int32_t instance) {
    (void)instance;
    return {};
}

void restoreSiblingInstancesFromSnapshot() {}

bool saveRunningInstancesSnapshot(int32_t ownInstance, const std::string& ownPort, bool ble, bool siglent,
                                  bool fnirsi, bool unit, int32_t x, int32_t y, int32_t width, int32_t height,
                                  const std::string* bindDeviceId, std::string& error) {
    (void)ownInstance, (void)ownPort, (void)ble, (void)siglent, (void)fnirsi, (void)unit;
    (void)x, (void)y, (void)width, (void)height, (void)bindDeviceId;
    error = "Saving window sets is not available in this build yet";
    return false;
}
