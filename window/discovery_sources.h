// Where the window looks for instruments: the device folders it lists serial
// ports from and the USB presence tests the presence thread runs. The program
// uses the real system; tests present pseudo-terminals as serial ports (links to
// /dev/pts/N in a temporary folder) and script the USB results.
#pragma once

#include <functional>
#include <string>

#include "links/usb/fnirsi_hid_thread.h"
#include "links/usb/unit_hid_thread.h"
#include "links/usb/usbtmc_thread.h"

struct DiscoverySources {
    std::string deviceDir = "/dev";
    std::string byIdDir = "/dev/serial/by-id";
    // Called on the presence thread (and once by the constructor for USBTMC).
    std::function<bool()> fnirsiPresent = fnirsiMeterUsbPresent;
    std::function<bool()> unitHidPresent = unitHidMeterPresent;
    std::function<bool(std::string*)> siglentPresent = siglentUsbtmcPresent;
};
