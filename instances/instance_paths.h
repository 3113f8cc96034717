// Instance numbers and the files built from HOME: every window is a process
// with an instance number; instance 0 keeps its settings in the base file,
// every other instance in a file of its own, and all of them share one saved
// window-set file. HOME is read at every call (nothing is cached); when it is
// not set every path is empty, and an empty path names no file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The value of HOME, nullopt when it is not set (set but empty is a value).
std::optional<std::string> homeDirectory();

// HOME + "/.ravlet.conf" for instance 0, HOME + "/.ravlet-" + N + ".conf" for
// any other N (so -2 gives ".ravlet--2.conf"); empty without HOME.
std::string ravletConfigPathForInstance(int32_t instance);
// The same path; what the window reads another instance's settings through.
std::string ravletInstanceConfigPath(int32_t instance);
// HOME + "/.ravlet-startup-instances"; empty without HOME.
std::string startupInstancesPath();

// Whether a file name in the home folder is one of the program's settings files:
// the base file, an instance's file or a device profile (".ravlet-*.conf"), or
// the window-set file.
bool isSettingsFileName(const std::string& name);
// At start: removes what interrupted saves left in the home folder (the atomic
// writer's temporary files of settings files whose writer no longer runs).
// Returns the names removed; nothing without HOME.
std::vector<std::string> removeAbandonedSettingsTempFiles();

// Trailing blanks, tabs, CRs and LFs removed, then leading blanks and tabs (a
// leading CR or LF stays).
std::string trimStr(std::string text);
