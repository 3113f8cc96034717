// The window object's own entry points: window state, persistence widths,
// overlay geometry, and construction with damaged or missing font files.
#include <filesystem>
#include <fstream>

#include "tests/window/window_harness.h"

namespace {

using wt::WindowHarness;

TEST(WindowObject, SaveWindowStatePrintsOnlyChanges) {
    WindowHarness h;
    UIRenderer& ui = *h.ui;
    testing::internal::CaptureStdout();
    // The values the window already holds are passed back, so the call counts as no change and
    // prints nothing.
    ui.saveWindowState(ui.windowPosX, ui.windowPosY, ui.windowWidth, ui.windowHeight);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    // All four values differ here. The second expected line shows that a change also writes the
    // settings file.
    ui.saveWindowState(10, 20, 800, 600);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Window state changed: 800x600 at (10,20)\nConfiguration saved to " + ui.configPath + "\n");
    EXPECT_EQ(ui.windowWidth, 800);
}

TEST(WindowObject, PersistenceWidth) {
    WindowHarness h;
    UIRenderer& ui = *h.ui;
    // With the controls column hidden, the width to store is made up as if it were shown: the 80
    // counts as 100, then the column and its gap are added. With the column shown, the 80 comes
    // back as it is, without being raised to 100.
    ui.controlsColumnVisible = false;
    ui.windowWidth = 80;
    EXPECT_EQ(ui.fullWindowWidthForPersistence(), 470); // 100 + 328 + the default column gap of 42
    ui.controlsColumnVisible = true;
    EXPECT_EQ(ui.fullWindowWidthForPersistence(), 80);
}

TEST(WindowObject, OverlayGeometry) {
    WindowHarness h;
    UIRenderer& ui = *h.ui;
    ui.measurementBorderThickness = ui.graphBorderThickness = 8.0f;
    ui.readoutColumnInsets = {18, 18, 18, 18};
    EXPECT_FLOAT_EQ(ui.obsGutterPx(), 18.0f);
    int x = 0, y = 0, w = 0, hh = 0;
    // With insets of 18 the two rectangles coincide: 100 + 328 = 428 across and 1274 - 328 = 946
    // wide come out unchanged.
    ui.col1ToObsRect(100 + 328, 100, 1274 - 328, 775, x, y, w, hh);
    EXPECT_EQ(x, 428);
    EXPECT_EQ(y, 100);
    EXPECT_EQ(w, 946);
    EXPECT_EQ(hh, 775);
    // Insets of 20 move each edge out by 2: x goes from 463 to 461 and y from 101 to 99, while the
    // width and height grow by 4, from 1083 to 1087 and from 900 to 904.
    ui.readoutColumnInsets = {20, 20, 20, 20};
    ui.obsToCol1Rect(463, 101, 1083, 900, x, y, w, hh);
    EXPECT_EQ(x, 461);
    EXPECT_EQ(y, 99);
    EXPECT_EQ(w, 1087);
    EXPECT_EQ(hh, 904);

    ui.applySnapshotWindowRect(5, 6, 80, 700); // a width below 100 changes only the position
    EXPECT_EQ(ui.windowPosX, 5);
    // Nothing in this test sets 1411: it is the width the object already had, which the 80 has not
    // replaced.
    EXPECT_EQ(ui.windowWidth, 1411);
    EXPECT_EQ(ui.windowHeight, 700);

    int pw = 0, ph = 0;
    EXPECT_FALSE(ui.getPendingResize(pw, ph));
    ui.pendingWindowWidth = 300;
    ui.pendingWindowHeight = 200;
    EXPECT_TRUE(ui.getPendingResize(pw, ph));
    ui.clearPendingResize();
    EXPECT_FALSE(ui.getPendingResize(pw, ph));
}

// Builds a window whose font lookups name the given file.
class FontWindow {
  public:
    explicit FontWindow(std::string fontFile) {
        // The context must exist before GetIO is called, here and for the reference handed to the
        // window object.
        context_ = ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        DiscoverySources sources;
        sources.deviceDir = sources.byIdDir = testenv::home() + "/no-devices";
        // Whatever family is asked for, the answer is the same file. The closure keeps its own
        // copy of the path.
        sources.fontFileForFamily = [fontFile](const char*) { return fontFile; };
        // With no system fonts to turn to, a file that cannot be loaded leaves just the built-in
        // font.
        sources.systemFontFiles = [] { return std::vector<std::string>{}; };
        ui = std::make_unique<UIRenderer>(state, queue, serial, ble, fnirsi, unitHid, usbtmc, connected,
                                          ImGui::GetIO(), true, sources);
    }
    ~FontWindow() {
        // Members are destroyed only after this body has run, so without the reset the window
        // object would outlive its ImGui context.
        ui.reset();
        ImGui::DestroyContext(context_);
    }
    // The links refer to state and queue, and the window object to all of these, so ui is declared
    // after them.
    MeterState state;
    MeasurementQueue queue;
    SerialThread serial{state, queue};
    BLEThread ble{state, queue};
    FnirsiHIDThread fnirsi{state, queue};
    UnitHidThread unitHid{state, queue};
    UsbtmcThread usbtmc{state, queue};
    std::atomic<bool> connected{false};
    std::unique_ptr<UIRenderer> ui;

  private:
    ImGuiContext* context_;
};

TEST(WindowObject, DamagedOrMissingFontFilesFallBackToTheBuiltInFont) {
    const std::string broken = testenv::home() + "/broken.ttf";
    {
        std::ofstream out(broken, std::ios::binary);
        // The length is given because the text starts with a zero byte, at which a plain C string
        // would end.
        const std::string header("\x00\x01\x00\x00\x00\x0f", 6); // a TrueType header, then garbage
        out << header << std::string(200, '\xff');
    }
    for (const std::string& file : {broken, testenv::home() + "/missing.ttf", std::string()}) {
        SCOPED_TRACE(file);
        FontWindow w(file);
        EXPECT_NE(w.ui->uiFont, nullptr);
        EXPECT_EQ(w.ui->uiFontLarge, nullptr);
        EXPECT_EQ(w.ui->readoutFont, nullptr);
        // Although readoutFont is null, this lookup still returns a font to draw with.
        EXPECT_NE(w.ui->sharpReadoutFontForPx(360.0f), nullptr);
        EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
    }
}

TEST(WindowObject, RealFontBuildsTheReadoutLadder) {
    const std::string dejavu = fontconfigFontFile("DejaVu Sans Mono");
    if (dejavu.empty()) GTEST_SKIP() << "DejaVu Sans Mono is not installed";
    FontWindow w(dejavu);
    for (int i = 0; i < 5; ++i) {
        // An ASSERT, because the next line dereferences the pointer.
        ASSERT_NE(w.ui->readoutFontLadder[i], nullptr);
        EXPECT_FLOAT_EQ(w.ui->readoutFontLadder[i]->FontSize, static_cast<float>(UIRenderer::kReadoutBakeSizes[i]));
    }
    EXPECT_EQ(w.ui->readoutFont, w.ui->readoutFontLadder[4]);
    EXPECT_EQ(w.ui->sharpReadoutFontForPx(100.0f), w.ui->readoutFontLadder[1]);
    EXPECT_EQ(w.ui->sharpReadoutFontForPx(540.0f), w.ui->readoutFontLadder[4]);
    EXPECT_FLOAT_EQ(w.ui->uiFont->FontSize, 18.0f);
    EXPECT_FLOAT_EQ(w.ui->uiFontLarge->FontSize, 29.0f);
    // The ohm and micro signs readings need are in the ladder.
    EXPECT_NE(w.ui->readoutFontLadder[0]->FindGlyphNoFallback(0x03A9), nullptr);
    // The lookup without fallback returns null for a missing glyph; FindGlyph would return the
    // substitute glyph and hide the gap.
    EXPECT_NE(w.ui->readoutFontLadder[0]->FindGlyphNoFallback(0x00B5), nullptr);
    // The em dash that stands for a missing label, and the middle dot, in both UI sizes.
    for (ImFont* ui : {w.ui->uiFont, w.ui->uiFontLarge}) {
        EXPECT_NE(ui->FindGlyphNoFallback(0x2014), nullptr);
        EXPECT_NE(ui->FindGlyphNoFallback(0x00B7), nullptr);
    }
}

} // namespace

namespace {

// Anything that throws while the window object is built reaches the entry
// point's fatal handler: no thread of the object may be running by then (a
// joinable std::thread being destroyed would end the program in std::terminate).
TEST(WindowObject, ConstructionThatThrowsLeavesNoThreadRunning) {
    wt::WindowHarness h;
    // The harness's own window goes first, so that the one built below is alone in using the links
    // and the context.
    h.ui.reset();
    DiscoverySources sources;
    sources.deviceDir = h.devices.dev();
    sources.byIdDir = h.devices.byId();
    sources.fnirsiPresent = sources.unitHidPresent = [] { return false; };
    sources.siglentPresent = [](std::string*) { return false; };
    sources.fontFileForFamily = [](const char*) { return std::string(); };
    // The return type is spelled out because a body that only throws would be deduced as void,
    // which does not fit a function returning a string.
    sources.resourcesDir = []() -> std::string { throw std::runtime_error("resource folder unreadable"); };
    // When a constructor throws, the object's destructor does not run, only those of the members
    // already built, so a stop or join placed in the destructor would not help here.
    EXPECT_THROW(UIRenderer(h.state, h.queue, h.serial, h.ble, h.fnirsi, h.unitHid, h.usbtmc, h.transportConnected,
                            ImGui::GetIO(), false, sources),
                 std::runtime_error);
}

} // namespace
