// Port discovery and the presence thread: every 1.5 s the USB presence tests and
// the serial port list run on their own thread, so a frame never waits for them,
// and their results are published for the connection manager and the column.
#include "platform/fd_wait.h"
#include "platform/serial_port_list.h"
#include "window/ui_renderer.h"

namespace {
constexpr int kPresenceSleepSlices = 15; // 15 x 100 ms between passes
constexpr int kPresenceSliceMs = 100;
} // namespace

std::vector<std::string> UIRenderer::enumerateSerialPorts() const {
    return listSerialPorts(discovery.deviceDir, discovery.byIdDir);
}

// A port typed with "--port", saved with a window set or remembered in a
// settings file may name the node itself (/dev/ttyUSB0) where the list holds
// its stable alias: both name the same port, and the link must be started on
// the list's name, which also becomes part of the instrument's identity.
std::string UIRenderer::stablePortPath(const std::string& port) const {
    return stableSerialPortPath(port, discovery.byIdDir);
}

void UIRenderer::presenceThreadLoop() {
    while (presenceRunning.load()) {
        // The tests run outside every lock: a HID search can take a while.
        const bool fnirsi = discovery.fnirsiPresent && discovery.fnirsiPresent();
        const bool unit = discovery.unitHidPresent && discovery.unitHidPresent();
        std::string model;
        const bool siglent = discovery.siglentPresent && discovery.siglentPresent(&model);
        std::vector<std::string> ports = enumerateSerialPorts();

        fnirsiPresent.store(fnirsi);
        unitHidPresent.store(unit);
        siglentPresent.store(siglent);
        {
            std::lock_guard<std::mutex> lock(presenceMutex);
            presentSiglentModel = std::move(model);
            presenceSerialPorts = std::move(ports);
        }
        for (int i = 0; i < kPresenceSleepSlices && presenceRunning.load(); ++i) sleepMs(kPresenceSliceMs);
    }
}

void UIRenderer::startPresenceThread() {
    if (presenceRunning.load()) return;
    presenceRunning.store(true);
    presenceThread = std::thread(&UIRenderer::presenceThreadLoop, this);
}

void UIRenderer::stopPresenceThread() {
    presenceRunning.store(false);
    if (presenceThread.joinable()) presenceThread.join();
}

std::vector<std::string> UIRenderer::serialPortsForOpenMeterPicker() {
    std::lock_guard<std::mutex> lock(presenceMutex);
    return presenceSerialPorts;
}
