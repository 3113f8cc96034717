// The saved window set: the program's windows at one moment, each with its
// instance number, bound device, link and window rectangle, kept in
// HOME/.ravlet-startup-instances. The first window of a run reads it back and
// starts the others (relaunch.cpp).
//
// The file, UTF-8, one line each:
//   # Mervane — saved window set (do not edit unless you know the format)
//   # saved_at=<seconds since 1970, UTC>
//   v3
//   N TAB bound-device-or-"-" TAB option-text [TAB "win" TAB x TAB y TAB w TAB h]
// A bound device that begins with "--" or a double quote, or is "-" or "_", is
// written in the quoting form of the option text (instance_command_line.h), so
// that it reads back as the bound device and never as options.
// The reader also takes the older "v1" and "v2" rows (N TAB option-text).
//
// Main thread only. Saving scans the running windows (running_instances.h) and
// writes through the atomic writer; reading never fails on content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "instances/running_instances.h"

// One window as a save writes it (and the panel previews it).
using SnapshotSaveRow = LaunchSpec;

// One row as read back.
struct SnapshotDataRow {
    int32_t instanceId = 0;
    std::string bindDeviceId;
    std::string args; // the option text, window suffix still inside
};

// The window-suffix marker: TAB, "win", TAB.
constexpr const char* kMark = "\twin\t";
// A relaunch starts at most this many further windows, whatever the file lists.
constexpr size_t kMaxRelaunchedWindows = 32;

// [SECTION] This window, as the caller knows it
struct OwnWindow {
    int32_t instance = 0;
    std::string port;
    bool ble = false, siglent = false, fnirsi = false, unit = false;
    // Absent: the one its settings file names. Given, also empty: the window's own word.
    const std::string* bindDeviceId = nullptr;
};

// [SECTION] The link a window has in use
// A window may switch a link on by itself: the USBTMC meter found at start or
// plugged in, a FNIRSI or UNI-T meter plugged in, a port on which serial
// auto-connect identified an instrument, a link switched on in the control
// column. Its command line does not say so, and windows share nothing but their
// files and the process list: so each window keeps the link it has in use in
// its own settings file, as one line with its process id and the option text
// of its row ("link_in_use=4242 --siglent"). Two windows of one number share
// the file: each replaces or removes only the line of its own process, and
// writes it once at start, so that a line an ended process of the same id left
// does not stand for it. A save from any window then writes every row with the
// link its window uses. A line of another process (a window that ended,
// another window of the same number) is not taken for a row; the row then has
// the link of its command line.
constexpr const char* kLinkInUseKey = "link_in_use";
// The value for this link (its port and four flags); empty when it names none.
std::string linkInUseValue(int32_t pid, const LaunchSpec& link);
// The process that a settings line of the link in use was written by (the
// first word of its value, a process id as written); nullopt for any other line.
std::optional<int32_t> linkInUseLineProcess(const std::string& line);
// The port and the four flags of a value that the process pid wrote; nullopt
// for a value of another process or one that does not parse.
std::optional<LaunchSpec> linkInUseOfProcess(const std::string& value, int32_t pid);
// The link that the process pid keeps in a settings file's text: its own line
// among those of the key; nullopt without one.
std::optional<LaunchSpec> linkInUseInSettings(const std::string& text, int32_t pid);
// The process that wrote a settings line of key, a line of this process's own
// as those of the link in use are; nullopt for any other line.
std::optional<int32_t> ownLineProcess(const std::string& line, const char* key);

// [SECTION] The place of a window
// Windows of one number share their settings file, and windows bound to
// instruments of one kind share a profile: the window keys of a shared file
// hold the place of whichever window saved last. So each window also keeps its
// own place in its instance's settings file, as a line of its own process
// ("window_place=4242 0 0 800 950": x, y, width, height), kept as the line of
// the link in use is; a save takes it for that window's row before the keys.
constexpr const char* kWindowPlaceKey = "window_place";
// The value for this place; empty when a side is below 100 (no place to restore).
std::string windowPlaceValue(int32_t pid, int32_t x, int32_t y, int32_t width, int32_t height);
struct WindowPlace {
    int32_t x = 0, y = 0, width = 0, height = 0;
};
// The place that the process pid keeps in a settings file's text; nullopt without one.
std::optional<WindowPlace> windowPlaceInSettings(const std::string& text, int32_t pid);

// [SECTION] The instrument of a window
// The bound device of a shared settings file names the instrument of whichever
// window connected last. So each window also keeps the instrument of its own
// row in its instance's settings file, as a line of its own process kept as the
// line of the link in use is: "instrument_in_use=4242 OWON,XDM1041,2452011,V4",
// or "instrument_in_use=4242" while it holds none. A row whose command line
// names no bound device takes it from there; a window without such a line (an
// older version, or one that has not written it yet) is given the file's bound
// device, as before.
constexpr const char* kInstrumentInUseKey = "instrument_in_use";
// The value for this window's instrument (its row's bound device, empty for none).
std::string instrumentInUseValue(int32_t pid, const std::string& instrument);
// The instrument that the process pid keeps in a settings file's text, empty
// when it holds none; nullopt without a line of that process.
std::optional<std::string> instrumentInUseInSettings(const std::string& text, int32_t pid);

// [SECTION] Control characters
// A TAB, carriage return or line feed in a row breaks it (a TAB moves the
// fields, so the rectangle is read from inside the port), and any control
// character would reach the arguments of the window started for it. A port
// that holds one is never a row's port: it is left out (the row then names no
// port) and said once per port, on standard error and in the error log. The
// port itself, or an empty text for a refused one.
std::string portForRow(const std::string& port);

// [SECTION] Steps of a save, in the order they run
// Every program process with its command line; a row without a bound device
// takes the instrument its window published in its settings file (above), or
// without one the file's bound device, and the link its window published there
// replaces the link of its command line.
std::vector<RunningInstanceRow> collectRunningInstanceRows(const ProcessSource& source = systemProcessSource());
void overlaySelfTransportOnRunningRows(std::vector<RunningInstanceRow>& rows, int32_t pid, int32_t ownInstance,
                                       const std::string& ownPort, bool ble, bool siglent, bool fnirsi, bool unit,
                                       const std::string* ownBind);
std::vector<RunningInstanceRow> orderedSnapshotRowsForSave(const std::vector<RunningInstanceRow>& rows, int32_t pid);
void ensureUniqueInstanceIdsInOrderedSnapshot(std::vector<RunningInstanceRow>& rows);
// Overlay, order and number, from rows already collected (the panel keeps them
// for a second instead of scanning on every frame).
std::vector<SnapshotSaveRow> snapshotRowsForSave(std::vector<RunningInstanceRow> running, int32_t pid,
                                                 const OwnWindow& own);

// The rows a save would write now, in file order, numbered.
std::vector<SnapshotSaveRow> listSnapshotRowsForSave(int32_t ownInstance, const std::string& ownPort, bool ble,
                                                     bool siglent, bool fnirsi, bool unit,
                                                     const std::string* ownBind,
                                                     const ProcessSource& source = systemProcessSource());

// Writes the file. x, y, width, height are this window's rectangle (kept only
// when both sides are above 99). False with "Could not write <path>: <reason>"
// in error when the file was not written.
bool saveRunningInstancesSnapshot(int32_t ownInstance, const std::string& ownPort, bool ble, bool siglent,
                                  bool fnirsi, bool unit, int32_t x, int32_t y, int32_t width, int32_t height,
                                  const std::string* ownBind, std::string& error,
                                  const ProcessSource& source = systemProcessSource());

// [SECTION] Reading
// Empties rows and reads the file; false when it cannot be opened.
bool parseSnapshotFileDataRows(const std::string& path, std::vector<SnapshotDataRow>& rows);
// The rows of a window-set file's text.
std::vector<SnapshotDataRow> parseSnapshotText(const std::string& text);
// The option text before the window suffix, trimmed; the text as it is without one.
std::string stripSnapshotWinSuffix(std::string text);
// "Last saved: YYYY-MM-DD HH:MM" in local time, or empty.
std::string windowSetLastSavedHint();

// [SECTION] Settings readers
// The bound device of a settings file, empty when none or no file.
std::string readBindDeviceIdFromConfig(const std::string& path);
// The window keys of a settings file; true when width and height were found and
// both are above 99. Without a file the outputs stay untouched.
bool parseWindowFromRavletConfig(const std::string& path, int32_t& x, int32_t& y, int32_t& width, int32_t& height);

// [SECTION] Relaunch (relaunch.cpp)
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

// How the relaunch finds windows and starts them; tests hand in their own.
struct RelaunchEnvironment {
    ProcessSource processes = systemProcessSource();
    InstanceStarter start = startFurtherInstance;
    int pauseMs = 200; // after every start, so the windows come up one by one
};

// The first row's link choice and bound device; defaults without a set.
PrimaryLaunchFromSnapshot loadPrimaryLaunchFromSnapshot();
// The saved rectangle of a window: the first row for 0, else the first row with that number.
SnapshotWindowRect loadSnapshotWindowRectForInstance(int32_t instance);
// The rectangle in a row's window suffix; invalid without one or below 100 a side.
SnapshotWindowRect snapshotRowRect(const SnapshotDataRow& row);
// Starts every row after the first as a further window, each under a number no
// running window carries. For instance 0 at start-up.
void restoreSiblingInstancesFromSnapshot(const RelaunchEnvironment& environment = RelaunchEnvironment{});
