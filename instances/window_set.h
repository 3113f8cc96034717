// The saved window set: what the first window of a run reads back, the saved
// window rectangles, relaunching the other saved windows, and saving the set.
#pragma once

#include <cstdint>
#include <string>

struct PrimaryLaunchFromSnapshot {
    bool hasPort = false;
    bool ble = false;
    bool siglent = false;
    bool fnirsi = false;
    bool unit = false;
    std::string port;
    std::string bindDeviceId;
};

struct SnapshotWindowRect {
    bool valid = false;
    int32_t x = 0, y = 0, width = 0, height = 0;
};

PrimaryLaunchFromSnapshot loadPrimaryLaunchFromSnapshot();
SnapshotWindowRect loadSnapshotWindowRectForInstance(int32_t instance);
void restoreSiblingInstancesFromSnapshot();
// bindDeviceId may be null. False with a message in error when nothing was saved.
bool saveRunningInstancesSnapshot(int32_t ownInstance, const std::string& ownPort, bool ble, bool siglent,
                                  bool fnirsi, bool unit, int32_t x, int32_t y, int32_t width, int32_t height,
                                  const std::string* bindDeviceId, std::string& error);
