// White-box access to UsbtmcThread for the tests: the commands waiting for
// the link thread.
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "links/usb/usbtmc_thread.h"

struct UsbtmcThreadTest {
    static std::deque<std::string> queuedCommands(UsbtmcThread& link) {
        std::lock_guard<std::mutex> lock(link.commandMutex);
        return link.commands;
    }
};
