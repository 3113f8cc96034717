// The meter window: the one object that holds all state of the window. The entry
// point builds it on the main thread once the GUI context exists, hands it every
// shared object by reference, calls render() once per frame and destroys it at
// the end of the run. Each area of the window lives in its own source file in
// window/ (connection_manager.cpp, port_discovery.cpp, probe_thread.cpp,
// auto_connect.cpp, reading_intake.cpp, readout.cpp, window_frame.cpp, ...).
//
// This header is long because it is the member list of the whole window: every
// area's state is a member of this one object, grouped below by area.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <imgui.h>

#include "links/ble/ble_thread.h"
#include "links/serial/serial_thread.h"
#include "links/usb/fnirsi_hid_thread.h"
#include "links/usb/unit_hid_thread.h"
#include "links/usb/usbtmc_thread.h"
#include "instances/instance_command_line.h"
#include "model/measurement_queue.h"
#include "model/meter_state.h"
#include "platform/folder_dialog.h"
#include "window/browser_launcher.h"
#include "window/csv_recording.h"
#include "window/discovery_sources.h"
#include "window/overlay_geometry.h"
#include "window/psu_readouts.h"

struct GLFWwindow;
struct ReadoutFrame;
struct SettingKey;
struct SettingValues;

// Which sections the readout stack shows and how high the two readout sections
// are (the graph takes what is left below them).
struct ReadoutStackLayout {
    bool psuShown = false, dmmShown = false, graphShown = false;
    float psuHeight = 0.0f, dmmHeight = 0.0f;
};

// One line of the OPEN METER list: an instrument (a button under its own id that
// starts a further window with launch, or does nothing when launch is empty),
// the scanning note, or spacing between the groups.
struct OpenMeterItem {
    enum class Kind { Entry, Scanning, Spacing };
    Kind kind = Kind::Entry;
    std::string id; // port or transport; unique in the list
    std::string label;
    bool connected = false; // this window's own instrument, drawn green
    std::vector<std::string> launch;
};

// The control column's width and the gap between the columns.
constexpr int kControlsColumnWidth = 328;
int columnGapPx(); // lround(ColumnsMinSpacing + 36); 42 without a GUI context

class UIRenderer {
  public:
    UIRenderer(MeterState& meterState, MeasurementQueue& measurementQueue, SerialThread& serialThread,
               BLEThread& bleThread, FnirsiHIDThread& fnirsiThread, UnitHidThread& unitHidThread,
               UsbtmcThread& usbtmcThread, std::atomic<bool>& transportConnected, ImGuiIO& io,
               bool suppressUsbtmcAutoEnable, DiscoverySources sources = DiscoverySources{});
    ~UIRenderer();
    UIRenderer(const UIRenderer&) = delete;
    UIRenderer& operator=(const UIRenderer&) = delete;

    // [SECTION] Window object (ui_renderer.cpp)
    static bool LoadTexture(const char* path, uint32_t& texture, int32_t& width, int32_t& height);
    // An OpenGL texture with linear filtering from RGBA pixels, or from one
    // alpha channel (drawn as white with that alpha). Needs a current context.
    static uint32_t createTexture(int width, int height, const unsigned char* pixels, bool alphaOnly);
    void releaseTextures();
    void saveConfigNow();
    void saveWindowState(int32_t x, int32_t y, int32_t width, int32_t height);
    int32_t fullWindowWidthForPersistence() const;
    bool saveStartupWindowSet(std::string& error);
    LaunchSpec windowSetSelf() const; // this window as a window-set row: its link and bound device
    // The serial link runs and identified the instrument on its port itself. A
    // caller that also reads the identity asks this first: once it holds, the
    // identity read after it is the serial link's (or gone with the link).
    bool serialLinkIdentified() const;
    // A link holds an instrument now (the serial link identified one, or another
    // link is connected): the identity on show is then that instrument's. A
    // caller that also reads the identity asks this first, as above.
    bool linkHoldsInstrument() const;
    // Keeps the link in use in the instance's own file for the other windows'
    // saves: at the first call, whenever it changed, and when a look at the file
    // every kLinkInUseCheckNs finds the line not as written. A write that fails
    // is said once and tried again every kLinkInUseRetryNs until it succeeds or
    // is no longer needed, and once more at exit. The instrument of this
    // window's row (its bound device) is kept beside it the same way: the bound
    // device of a file that other windows share names the instrument of
    // whichever connected last.
    void linkInUseStep();
    // Keeps this window's place (its stored rectangle, as its own row of a
    // window set has it) in the instance's own file the same way, at every
    // saveWindowState: the window keys of a file that other windows share hold
    // another window's place as often as its own.
    void windowPlaceStep();
    // One line of this process's own, kept as linkInUseStep describes; what
    // names the line in the message of a failed write.
    void keepOwnLine(const char* key, const char* what, const std::string& value, std::optional<std::string>& published,
                     std::optional<int64_t>& retryAtNs, int64_t& checkAtNs);

    // [SECTION] Settings files (settings_files.cpp), defaults (settings_defaults.cpp)
    bool loadConfig();
    void saveConfig();
    std::string settingValueText(const SettingKey& entry) const; // as saveConfig writes it
    void persistRidenReconnectToBase();
    void persistUulReconnectToBase();
    void persistPldReconnectToBase();
    void persistMbmReconnectToBase();
    void persistQianliReconnectToBase();
    // Replaces or removes this process's line of the link in use in the
    // instance's own file (value empty: removed), and the lines of processes
    // that no longer run; false with why in error when the file was not written.
    bool persistLinkInUseToBase(const std::string& value, std::string& error);
    // Edits the lines of a settings file now; an edit that cannot be done now
    // (another window holds the file's lock, the write failed) is said once and
    // kept in pendingLineEdits under what, to be done at the next save or by
    // retryPendingWrites. A later edit under the same what takes its place.
    // What names the lines in the messages ("the bound device").
    void editSettingsLines(const std::string& what, const std::string& path,
                           std::function<void(std::vector<std::string>&)> edit);
    // Tries again the writes not done yet: the line edits and the update-notice choice.
    void retryPendingWrites();
    // Takes the settings as they are now for what the file holds (see settingsAsInFile).
    void rememberSettingsAsInFile();
    // Whether the instance's own file holds this process's line of the link in
    // use as value gives it (no line for an empty value).
    bool linkInUseRecorded(const std::string& value) const;
    // The same for any line of this process's own (key: its settings key).
    bool persistOwnLineToBase(const char* key, const std::string& value, std::string& error);
    bool ownLineRecorded(const char* key, const std::string& value) const;
    void applyFreshDisconnectedDefaults();
    void applyDeviceTypeDefaults(DeviceType type);
    void resetDefaults();

    // [SECTION] Instances, device profiles and binding (profiles.cpp, profile_switch.cpp)
    void setInstanceId(int32_t instance);
    void tryLoadDedicatedPerDeviceProfileAfterBaseLoad();
    std::string deviceConfigPath(const std::string& identity);
    void loadDeviceProfileForBindIfPresent(const std::string& bindIdentity);
    void setForcedBindDeviceId(const std::string& bindIdentity);
    std::string findSerialPortForBindDeviceId(const std::string& bindIdentity);
    std::string windowTitleText(const std::string& deviceId); // the title for this identity and link state

    // [SECTION] Connection manager (connection_manager.cpp)
    void update();
    void setForcedPort(const std::string& port);
    void setForcedBLE();
    void setForcedFnirsi();
    void setForcedUnit();
    void setForcedSiglent();

    // [SECTION] Port discovery and presence thread (port_discovery.cpp)
    std::vector<std::string> enumerateSerialPorts() const;
    std::string stablePortPath(const std::string& port) const; // as the port list names it
    void presenceThreadLoop();
    void startPresenceThread();
    void stopPresenceThread();
    std::vector<std::string> serialPortsForOpenMeterPicker();

    // [SECTION] Probe thread (probe_thread.cpp)
    void startProbeThread(const std::vector<std::string>& ports, const std::string& portToSkip);
    void probeThreadLoop(std::vector<std::string> ports, std::string portToSkip);
    // Asks a running sweep to stop and waits for it: it ends after the probe
    // under way. The destructor's way, harmless when no sweep runs.
    void stopProbeThread();

    // [SECTION] CSV recording (csv_recording.cpp)
    void startRecording();
    void stopRecording();
    void writeRecordToCSV(const MeasurementData& reading, bool overloaded);
    int64_t csvSampleIntervalMicros() const;

    // [SECTION] Measurement readout (readout.cpp)
    void renderMeasurementDisplay();
    ReadoutFrame composeReadout(int64_t nowNs);
    // Whether what a link stored at storedNs (MeterState::valuesStoredNs or
    // meterValueStoredNs) is shown at nowNs: it was stored since the link
    // connected, and is no older than the staleness limit of the device type.
    static bool storedValuesFresh(int64_t storedNs, DeviceType type, int64_t nowNs);
    static float sharpReadoutPx(float scale);
    ImFont* sharpReadoutFontForPx(float px) const;
    static ImVec2 snapFontPx(ImVec2 pos);

    // [SECTION] Fonts (fonts.cpp)
    void enumerateSystemFonts();
    void reloadFont(const std::string& path);
    void applyPendingFontReload();
    // Adds the UI fonts, the readout ladder and, for a path, the typeface to the
    // cleared atlas; false when the typeface's file is there but cannot be used.
    bool addWindowFonts(const std::string& path);
    // The largest atlas side: the GPU's, asked at the first rebuild with one;
    // until then maxFontTextureSide when set, else kFontTextureSideWithoutGpu.
    int fontTextureSideLimit(bool gpu);

    // [SECTION] Window frame and update notice (window_frame.cpp)
    void render();
    // The sections for this device type in a readout stack areaHeight high.
    ReadoutStackLayout readoutStackLayout(DeviceType type, float areaHeight) const;

    // [SECTION] Power-supply readouts (psu_readouts.cpp)
    void renderPSUReadouts(DeviceType type);
    PsuReadoutFrame composePsuReadouts(DeviceType type, ImVec2 avail);
    PsuReadoutFrame composePsuReadouts(DeviceType type, ImVec2 avail, int64_t nowNs);
    void updatePSUMaxWindow(double voltage, double current, double power, bool connected);
    void getPsuOutputLimits(float& voltageLimit, float& currentLimit) const;
    void maybeSeedPsuSetpointsFromDevice();

    // [SECTION] Graph (graph.cpp)
    void renderGraphDisplay();

    // [SECTION] Instrument controls: the control column (instrument_controls.cpp)
    void renderModeButtonsColumn();

    // [SECTION] Settings panels (settings_panels.cpp)
    void renderCustomPanels();
    // Opens the desktop's folder dialog for the recording folder; never waits:
    // settingsPanelsStep takes the answer in a later frame.
    void openFolderPicker();
    // Each frame, after drawing: the folder dialog's answer and a due save.
    void settingsPanelsStep(int64_t nowNs);
    // A changed setting: saved now, or once kSettingsSaveIntervalNs has passed
    // since the last such save (a dragged slider changes it every frame).
    void requestSettingsSave(int64_t nowNs);
    void settingsSaveStep(int64_t nowNs);

    // [SECTION] Other meters and window sets (open_meter_list.cpp, multi_instance_panel.cpp)
    void renderOpenMeterList(bool columnBusy);
    std::vector<OpenMeterItem> openMeterItems(); // what the list shows now, in order
    void launchInstance(const std::vector<std::string>& options);
    void renderMultiInstancePanel(); // the settings panels call it last
    std::vector<std::string> multiInstancePreviewLines();

    // [SECTION] Overlay geometry (overlay_geometry.cpp)
    float obsGutterPx() const;
    void col1ToObsRect(int x, int y, int w, int h, int& ox, int& oy, int& ow, int& oh) const;
    void obsToCol1Rect(int x, int y, int w, int h, int& ox, int& oy, int& ow, int& oh) const;
    bool getPendingResize(int& width, int& height) const;
    void clearPendingResize();
    bool getPendingPos(int& x, int& y) const;
    void clearPendingPos();
    void applySnapshotWindowRect(int x, int y, int width, int height);
    void syncGlfwWindowForGraphToggle(bool graphShown);
    void syncGlfwWindowForGraphResizePref();
    void applyOverlayShortcutGeometry();

    // [SECTION] Shared objects, set by the constructor and never changed
    MeterState& meterState;
    MeasurementQueue& measurementQueue;
    SerialThread& serialThread;
    BLEThread& bleThread;
    FnirsiHIDThread& fnirsiThread;
    UnitHidThread& unitHidThread;
    UsbtmcThread& usbtmcThread;
    std::atomic<bool>& transportConnected;
    ImGuiIO& io;
    GLFWwindow* window = nullptr; // stored by the entry point right after construction

    // Where ports and USB instruments are looked for (the real system by default).
    const DiscoverySources discovery;

    // [SECTION] Latest reading and graph histories
    MeasurementData lastMeasurement{0.0, 0, MeterMode::Unknown, false};
    int64_t lastSampleTimeNs = 0;
    int64_t powerPointStoredNs = MeterState::kNothingStored; // the value set the last graph point took
    int64_t meterPointStoredNs = MeterState::kNothingStored; // and the supply meter reading
    int64_t startTimeNs = 0;
    std::deque<double> measurementValues, measurementTimes;
    std::deque<double> voltageValues, voltageTimes;
    std::deque<double> currentValues, currentTimes;
    std::deque<double> powerValues, powerTimes;
    // Whose readings the histories hold (the instrument's identity and type as
    // the frame last saw them), and the function of the measurement history's
    // readings. A history starts afresh when its instrument changes or is lost,
    // the measurement history also when the function changes; after a change
    // of instrument, readings stamped before historySinceNs stay out.
    std::string historyDeviceId;
    DeviceType historyDeviceType = DeviceType::Unknown;
    int64_t historySinceNs = std::numeric_limits<int64_t>::min();
    MeterMode measurementHistoryMode = MeterMode::VoltsDc;

    // [SECTION] Serial discovery and auto-connect
    std::vector<std::string> serialPorts;
    std::vector<std::string> knownSerialPorts;
    std::set<std::string> triedSerialPorts;
    std::optional<std::string> autoConnectPort;
    int64_t lastAutoConnectCheckNs = 0;
    int64_t lastProbeStartNs = 0;

    // [SECTION] Probe thread results, guarded by probeMutex
    std::map<std::string, std::string> probeDisplayNames;
    std::map<std::string, std::string> probeScpiIds;
    std::map<std::string, std::string> probeRidenIds;
    std::map<std::string, std::string> probeUulIds;
    std::map<std::string, std::string> probePldIds;
    std::map<std::string, std::string> probeMbmIds;
    std::map<std::string, std::string> probeQianliIds;
    std::map<std::string, std::string> probeAvhzyIds;
    std::mutex probeMutex;
    std::thread probeThread;
    std::atomic<bool> probeRunning{false};
    // Tests only: called on the probe thread as each probe of the second pass
    // begins to listen on a port, with its family ("2UUL - POWERMAC", ...,
    // "Riden"), so a test can stop a sweep during a given probe. Set before
    // the sweep starts.
    std::function<void(const std::string& probe)> probeBeginsForTesting;

    // [SECTION] Presence thread results
    std::vector<std::string> presenceSerialPorts; // guarded by presenceMutex
    std::string presentSiglentModel;              // guarded by presenceMutex
    std::mutex presenceMutex;
    std::thread presenceThread;
    std::atomic<bool> presenceRunning{false};
    std::atomic<bool> fnirsiPresent{false};
    std::atomic<bool> unitHidPresent{false};
    std::atomic<bool> siglentPresent{false};

    // [SECTION] Transport switches
    bool bleEnabled = false, bleStarted = false, bleForced = false;
    bool fnirsiEnabled = false, fnirsiStarted = false, fnirsiForced = false;
    bool unitHidEnabled = false, unitHidStarted = false, unitHidForced = false;
    bool usbtmcEnabled = false, usbtmcStarted = false, siglentForced = false;
    int64_t bleScanStartNs = 0;
    bool bleScanTimerArmed = false;
    std::string forcedPort;
    std::string bindDeviceId;
    std::string lastDeviceId;
    // The instrument whose profile configPath is: the one the window switched to,
    // or the one that named the profile at start; empty on the instance's own
    // file. A profile is saved naming this one, never another instrument.
    std::string configDeviceId;
    std::string lastWindowTitle;

    // [SECTION] Reconnect memory
    std::string lastRidenRd60xxReconnectId;
    std::string lastUulPowermacReconnectPort, lastUulPowermacReconnectDeviceId;
    std::string lastPldReconnectPort, lastPldReconnectDeviceId;
    std::string lastMbmReconnectPort, lastMbmReconnectDeviceId;
    std::string lastQianliReconnectPort, lastQianliReconnectDeviceId;

    // [SECTION] Instance and files
    int32_t instanceId = 0;
    std::string configPath;     // the current settings file
    std::string baseConfigPath; // holds the bound device and the reconnect keys
    std::shared_ptr<const SettingValues> constructionDefaults; // the settings before any file was read

    // [SECTION] Layout and geometry
    struct Insets {
        float left, top, right, bottom;
    };
    // Measured by the window frame; until then (and whenever the borders may
    // have changed, as at each load) what the layout gives for the current
    // borders, so that a rectangle is converted by the same rule when it is
    // saved and when it is loaded.
    Insets readoutColumnInsets{18.0f, 18.0f, 18.0f, 18.0f};
    Insets layoutReadoutInsets() const; // the gutter, and the gap after the column on the left
    OverlayInsets overlayInsets() const; // the insets and the gutter in whole pixels
    int32_t pendingWindowWidth = -1, pendingWindowHeight = -1;
    int32_t pendingWindowX = -1, pendingWindowY = -1;
    bool pendingWindowPosValid = false;
    std::optional<int32_t> pendingReadoutWidthPx;

    // [SECTION] CSV recording
    bool recording = false;
    std::string csvFilePath;
    CsvFile csvFile;
    uint64_t csvRowIndex = 0;
    int64_t csvLastRowTimestampNs = 0;
    bool csvHasLastRow = false;

    // [SECTION] Fonts
    static constexpr int kReadoutBakeSizes[5] = {72, 144, 216, 360, 540};
    std::vector<std::pair<std::string, std::string>> systemFonts; // display name, file path
    ImFont* uiFont = nullptr;
    ImFont* uiFontLarge = nullptr;
    ImFont* readoutFontLadder[5] = {};
    ImFont* readoutFont = nullptr;
    ImFont* customFont = nullptr;
    bool fontReloadPending = false;
    std::string pendingFontPath;
    std::optional<std::string> builtFontPath; // what the atlas was last built with
    uint32_t fontTexture = 0;                 // the atlas on the GPU; 0 without a renderer
    int maxFontTextureSide = 0;               // the largest atlas side; 0 until it is known
    bool gpuTextureLimitAsked = false;        // maxFontTextureSide is the GPU's
    bool rendererObjectsMade = false;         // the renderer's shaders and buffers exist

    // [SECTION] Power-supply controls and peaks
    float psuSetVoltage = 0.0f, psuSetCurrent = 0.0f;
    double psuMaxVoltage = 0.0, psuMaxCurrent = 0.0, psuMaxPower = 0.0;
    bool psuMaxValid = false;
    bool psuSetpointsSeeded = false, psuSeedTimerArmed = false;
    int64_t psuSeedDeadlineNs = 0;

    // [SECTION] Other meters and window sets
    std::optional<int64_t> openMeterProbeClockNs; // the last probe the list asked for; set when first drawn
    struct MultiInstancePreview {
        std::vector<std::string> lines;
        std::string lastSavedHint;
        std::optional<int64_t> takenNs; // when lines and hint were worked out
    };
    MultiInstancePreview multiInstancePreview;
    // What the instance's own file says of this window's link (empty for none);
    // nullopt until it was first written there.
    std::optional<std::string> publishedLinkInUse;
    static constexpr int64_t kLinkInUseRetryNs = 5'000'000'000;
    // After a failed write (said once): not tried again before this; cleared
    // once one succeeds or the link is back at what the file holds.
    std::optional<int64_t> linkInUseRetryAtNs;
    // Another writer may have lost the line (an older program, a hand edit):
    // the file is looked at again at this time.
    static constexpr int64_t kLinkInUseCheckNs = 5'000'000'000;
    int64_t linkInUseCheckAtNs = 0;
    // The same for this window's place.
    std::optional<std::string> publishedWindowPlace;
    std::optional<int64_t> windowPlaceRetryAtNs;
    int64_t windowPlaceCheckAtNs = 0;
    // The same for this window's instrument.
    std::optional<std::string> publishedInstrumentInUse;
    std::optional<int64_t> instrumentInUseRetryAtNs;
    int64_t instrumentInUseCheckAtNs = 0;
    // Per key, the own line (link in use, window's place) whose write failed and
    // is still wanted, with its latest value: tried once more at exit, when no
    // later frame tries it, and said when that fails too.
    struct UnwrittenOwnLine {
        std::string what;
        std::string value;
    };
    std::map<std::string, UnwrittenOwnLine> unwrittenOwnLines;

    // [SECTION] Settings panels
    char displayWidthText[16] = {};
    char displayHeightText[16] = {};
    bool displayWidthEditing = false, displayHeightEditing = false; // the field was active last frame
    FolderDialog folderDialog;
    bool settingsSavePending = false; // a change not yet written
    bool configSaveLockFailing = false; // the last save found the file's lock held: said already
    std::string configSaveError;        // why the last save was not done
    bool configSaveNoFileSaid = false;  // a save without a file (no HOME) has been said
    // The program is ending (set by the entry point before its last saves, and
    // by the destructor): a write held up is not said as tried again, only as
    // given up.
    bool exiting = false;
    // Per key of the whole-file writer, its value (as settingValueText gives it)
    // when this window last read the file settingsAsInFilePath or wrote it. Other
    // windows share the file: a save writes the keys whose value this window has
    // changed since, and keeps what the file holds now for every other key.
    std::map<std::string, std::string> settingsAsInFile;
    std::string settingsAsInFilePath;
    // What a save of configPath writes, taken from the window as it is: per key
    // of the whole-file writer (in its order) the value and whether this window
    // changed it since settingsAsInFile, and the instrument the file names.
    struct SettingsToSave {
        std::vector<std::string> values;
        std::vector<bool> changed;
        std::string identity;
    };
    SettingsToSave settingsToSave() const;
    // A save of configPath that another window's lock holds up is kept, as the
    // settings are now, for that file, before the window moves to another file.
    void keepUnsavedSettingsForLater();
    struct PendingLineEdit {
        std::string path;
        std::function<void(std::vector<std::string>&)> edit;
        std::string error; // why it was not done
        bool wholeSave = false; // a save of the whole file, kept when the window moved to another file
    };
    std::map<std::string, PendingLineEdit> pendingLineEdits;
    // The name under which a save of the file at path is kept in pendingLineEdits.
    static std::string keptSaveName(const std::string& path);
    // A save kept for the file in use while a newer save of that file is owed:
    // it is not written, and is dropped once the newer save is.
    bool keptSaveOutdated(const PendingLineEdit& pending) const;
    // At exit, when nothing is drawn any more, a write waits this long in all
    // for a lock that another window holds before it is given up.
    static constexpr int kExitLockWaitMs = 2000;
    int64_t lastSettingsSaveNs = std::numeric_limits<int64_t>::min() / 2;

    // [SECTION] Continuity icons
    uint32_t contOnTexture = 0, contOffTexture = 0;
    int32_t contOnWidth = 0, contOnHeight = 0, contOffWidth = 0, contOffHeight = 0;

    // [SECTION] Update notice
    bool updatePopupClosed = false;
    bool updatePopupPending = true;
    bool updateDontNotify = false;
    std::unique_ptr<BrowserLauncher> browserLauncher; // made on first use

    // [SECTION] Settings, at their construction defaults (one member per settings key)
    ImVec4 measurementColor{1.0f, 0.6f, 0.0f, 1.0f};
    ImVec4 graphLineColor{0.46332f, 0.423249f, 0.363143f, 1.0f};
    ImVec4 continuityColor{1.0f, 0.0f, 0.0f, 1.0f};
    ImVec4 openColor{1.0f, 0.6f, 0.0f, 1.0f};
    ImVec4 modeTextColor{1.0f, 1.0f, 1.0f, 1.0f};
    ImVec4 backgroundColor{0.114f, 0.114f, 0.125f, 1.0f};
    bool transparentBackground = true;
    float backgroundOpacity = 0.63f;
    ImVec4 measurementBorderColor{1.0f, 0.6f, 0.0f, 1.0f};
    ImVec4 graphBorderColor{1.0f, 0.6f, 0.0f, 1.0f};
    float measurementFontScale = 12.3f;
    float modeFontScale = 5.0f;
    float splitRatio = 0.614673f;
    float psuDmmSplit = 0.5f;
    int32_t windowPosX = 107, windowPosY = 81;
    int32_t windowWidth = 1274, windowHeight = 775;
    int32_t readoutColumnWidthPx = 0;
    float readoutOffsetX = -0.7f, readoutOffsetY = -0.2f;
    float modeTextOffsetX = 0.0f, modeTextOffsetY = 0.0f;
    int32_t decimalPlaces = 2;
    float ohmsThreshold = 100.0f;
    bool ohmsThresholdEnabled = false;
    ImVec4 ohmsThresholdColor{1.0f, 0.5f, 0.0f, 1.0f};
    float measurementBorderThickness = 8.0f;
    float graphBorderThickness = 8.0f;
    bool graphScaleRight = true;
    float graphLineThickness = 3.0f;
    bool csvAutoRecord = false;
    std::string csvSavePath;
    double csvSampleIntervalValue = 0.0;
    int32_t csvSampleIntervalUnit = 2;
    bool showGraph = false, graphResizes = false, showStats = false, showCustom = false;
    int32_t windowWidthBeforeHide = 0;
    int32_t graphSource = 0;
    bool psuShowVoltage = true, psuShowCurrent = true, psuShowPower = true, psuShowMax = false;
    ImVec4 psuMaxColor{0.6f, 0.6f, 0.6f, 1.0f};
    float psuMaxOffsetX = 0.0f;
    bool psuSectionVisible = true, dmmSectionVisible = true, psuOnTop = true;
    ImVec4 psuVoltageColor{0.0f, 1.0f, 0.0f, 1.0f};
    ImVec4 psuCurrentColor{0.3f, 0.6f, 1.0f, 1.0f};
    ImVec4 psuPowerColor{1.0f, 0.85f, 0.0f, 1.0f};
    float psuFontScale = 3.8f;
    float psuReadoutOffsetX = 0.7f, psuReadoutOffsetY = 0.7f;
    bool psuShowHeading = true;
    float psuHeadingOffsetX = 0.0f;
    bool psuShowLabels = true;
    float psuLabelsOffsetX = 0.0f;
    float psuStatusOffsetX = 0.0f;
    ImVec4 psuLabelColor{1.0f, 1.0f, 1.0f, 1.0f};
    ImVec4 psuBorderColor{1.0f, 0.6f, 0.0f, 1.0f};
    bool controlsColumnVisible = true;
    bool startInObsMode = false;
    int32_t selectedFontIdx = 0;
    std::string selectedFontPath;
    bool tabularSpacing = false;

  private:
    // saveConfig's read, rewrite and replacement of configPath, done while its
    // lock is held; bound gets the bound device written. False when it failed (said).
    bool writeConfigLocked(std::string& bound) const;
    // Connection manager steps (connection_manager.cpp).
    enum class Link { Serial, Ble, Fnirsi, UnitHid, Usbtmc };
    void stopOtherLinks(Link keep);
    bool anyLinkRunning() const;
    void bleSwitchStep();
    void bleScanRestartStep();
    void usbtmcSwitchStep();
    void hidSwitchStep(Link link);
    void connectedFlagStep();
    void hotPlugStep();
    void graphToggleKeyStep();
    // Device profile switch, reconnect memory and window title (profile_switch.cpp).
    void deviceProfileStep();
    void profileSwitchStep(const std::string& id, DeviceType type);
    void reconnectMemoryStep(const std::string& id, DeviceType type, bool serialIdentified);
    // Serial auto-connect (auto_connect.cpp) and reading intake (reading_intake.cpp).
    void autoConnectStep();
    bool startSerialOn(const std::string& port);
    void applyProbeRuleIfDue();
    std::vector<std::string> autoConnectTryOrder();
    void drainReadingsStep();
    void samplePowerValuesStep();
    void followHistoryInstrument();
    void followMeasurementHistoryMode(MeterMode mode);
    // Probe thread recording (probe_thread.cpp).
    void recordProbeFinding(const std::string& port, const std::string& displayName,
                            std::map<std::string, std::string> UIRenderer::*familyMap,
                            const std::string& identity);
    void forgetProbeResults(const std::string& port);
    void pruneProbeResults(const std::vector<std::string>& ports, const std::string& portToSkip);
    // Window frame pieces (window_frame.cpp).
    void renderUpdateNotice(ImVec2 centre);
    void loadIcons();
    // Overlay geometry (overlay_geometry.cpp): sets the window height the function gives.
    void resizeWindowHeight(int (*newHeight)(int height, float splitRatio, bool on), bool on);
    // The atlas texture (fonts.cpp).
    void prepareRendererForFontTexture();
    // False when the GPU did not take the texture.
    bool uploadFontTexture();
    void releaseFontTexture();
};
