// USB presence test of the USBTMC link.
//
// FIXME: the libusb search lands with the USBTMC link; until then no USBTMC
// instrument is ever reported, so hot-plug never switches that link on.
#include "links/usb/usbtmc_thread.h"

bool siglentUsbtmcPresent(std::string* modelName) {
    if (modelName) modelName->clear();
    return false;
}

void UsbtmcThread::sendCommand(const std::string& command) {
    std::lock_guard<std::mutex> lock(commandMutex);
    commands.push_back(command);
}
