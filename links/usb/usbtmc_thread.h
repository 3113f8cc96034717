// The USBTMC multimeter link. Idle until the USB links are built.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "links/usb/usb_link.h"

class UsbtmcThread : public UsbLink {
  public:
    using UsbLink::UsbLink;

    // Queues a command for the instrument; accepted in any state.
    void sendCommand(const std::string& command);

  private:
    std::mutex commandMutex;
    std::vector<std::string> commands; // guarded by commandMutex
};

// Presence test for the presence thread: a USBTMC instrument is attached. When
// modelName is given it is emptied first and, on a hit, names the instrument.
bool siglentUsbtmcPresent(std::string* modelName);
