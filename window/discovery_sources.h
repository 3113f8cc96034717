// Where the window looks for things in the system: the device folders it lists
// serial ports from, the USB presence tests the presence thread runs, the font
// files and icons it builds its fonts and textures from and the fonts it offers
// as typefaces, the other windows of the program (found in the process list,
// started as processes of their own), and the desktop a window opens on. The
// program uses the real system; tests present pseudo-terminals as serial ports
// (links to /dev/pts/N in a temporary folder), script the USB results, may keep
// to the built-in font or offer fonts from a temporary folder, list and start
// windows of their own, and may name a desktop.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "instances/running_instances.h"
#include "links/usb/fnirsi_hid_thread.h"
#include "links/usb/unit_hid_thread.h"
#include "links/usb/usbtmc_thread.h"
#include "platform/app_paths.h"
#include "platform/font_files.h"
#include "window/overlay_geometry.h"

struct DiscoverySources {
    std::string deviceDir = "/dev";
    std::string byIdDir = "/dev/serial/by-id";
    // Called on the presence thread (and once by the constructor for USBTMC).
    std::function<bool()> fnirsiPresent = fnirsiMeterUsbPresent;
    std::function<bool()> unitHidPresent = unitHidMeterPresent;
    std::function<bool(std::string*)> siglentPresent = siglentUsbtmcPresent;
    // The font file of a family, empty when there is none (main thread).
    std::function<std::string(const char* family)> fontFileForFamily = systemFontFileForFamily;
    // The installed font files offered as typefaces (main thread).
    std::function<std::vector<std::string>()> systemFontFiles = fontconfigFontFiles;
    // Typefaces that come with the program, looked for in this folder and below.
    std::string resourceFontDir = defaultResourceFontDir();
    // The folder of the window's icons, empty when there is none (main thread).
    std::function<std::string()> resourcesDir = appResourcesDir;
    // The running windows and how a further one starts (main thread).
    ProcessSource runningWindows = systemProcessSource();
    InstanceStarter startWindow = startFurtherInstance;
    // The size a window asked for as the rectangle gets on the desktop, its
    // frame included (main thread); without a window system, the size within
    // the desktop taken when no monitor is named.
    std::function<WindowRect(const WindowRect&)> windowOnDesktop = [](const WindowRect& asked) {
        return sizeWithinDesktop(saneWindowRect(asked), FrameExtents{}, {});
    };

    static std::string defaultResourceFontDir() {
        const std::string resources = appResourcesDir();
        return resources.empty() ? std::string() : resources + "/Fonts";
    }
};
