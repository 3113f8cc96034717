// The UNI-T multimeter link behind HID-to-UART bridges. Idle until the USB links are built.
#pragma once

#include "links/usb/usb_link.h"

class UnitHidThread : public UsbLink {
  public:
    using UsbLink::UsbLink;
};

// Presence test for the presence thread: a UNI-T bridge is attached.
bool unitHidMeterPresent();
