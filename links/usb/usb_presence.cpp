// USB presence tests of the presence thread.
//
// FIXME: the hidraw and libusb searches land with the USB links; until then no
// USB instrument is ever reported, so hot-plug never switches a USB link on.
#include "links/usb/fnirsi_hid_thread.h"
#include "links/usb/unit_hid_thread.h"
#include "links/usb/usbtmc_thread.h"

bool fnirsiMeterUsbPresent() { return false; }

bool unitHidMeterPresent() { return false; }

bool siglentUsbtmcPresent(std::string* modelName) {
    if (modelName) modelName->clear();
    return false;
}

void UsbtmcThread::sendCommand(const std::string& command) {
    std::lock_guard<std::mutex> lock(commandMutex);
    commands.push_back(command);
}
