// Overlay geometry: the shortcut's window rectangles with even insets of 18
// and with the insets the frame really measures, the heights of the graph
// toggle and of the graph-resizes-window preference, and the insets rule that
// saving and loading share; and the places the program picks for the window,
// kept on the desktop across monitors, also from rectangles near int's ends.
#include <gtest/gtest.h>

#include <limits>

#include "tests/window/window_harness.h"
#include "window/overlay_geometry.h"

void PrintTo(const WindowRect& r, std::ostream* os) {
    *os << "(" << r.x << ", " << r.y << ", " << r.width << " x " << r.height << ")";
}

namespace {

using wt::WindowHarness;

TEST(OverlayGeometry, ShortcutHidesAndShowsTheColumnAroundTheSameReadout) {
    const OverlayInsets even{18, 18, 18, 18, 18};
    const OverlayInsets measured{24, 18, 18, 18, 18}; // 18 from the edges, 24 after the column's gap
    const OverlayInsets thick{36, 30, 30, 30, 30};    // borders of 20
    const struct {
        const char* name;
        OverlayInsets insets;
        WindowRect normal;
        WindowRect overlay;
    } rows[] = {
        {"insets of 18", even, {100, 100, 1274, 775}, {428, 100, 946, 775}},
        {"measured insets", measured, {100, 100, 1274, 775}, {434, 100, 940, 775}},
        {"thick borders", thick, {0, 50, 1411, 900}, {334, 50, 1077, 900}},
        {"just wide enough", measured, {10, 10, 728, 500}, {344, 10, 394, 500}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto hidden = overlayShortcutRect(false, row.normal, row.insets);
        ASSERT_TRUE(hidden.has_value());
        EXPECT_EQ(*hidden, row.overlay);
        // And back: exactly where the window was.
        EXPECT_EQ(overlayShortcutRect(true, *hidden, row.insets), row.normal);
    }
    // A window too narrow for a 400-pixel readout column keeps its geometry.
    EXPECT_EQ(overlayShortcutRect(false, {100, 100, 700, 500}, measured), std::nullopt);
    EXPECT_EQ(overlayShortcutRect(false, {100, 100, 727, 500}, measured), std::nullopt);
}

TEST(OverlayGeometry, ColumnAndOverlayRectanglesAreInverse) {
    const OverlayInsets insets{24, 18, 20, 19, 18};
    const WindowRect column{463, 101, 1083, 900};
    const WindowRect overlay = columnToOverlayRect(column, insets);
    EXPECT_EQ(overlay, (WindowRect{469, 101, 1075, 899}));
    EXPECT_EQ(overlayToColumnRect(overlay, insets), column);
}

TEST(OverlayGeometry, GraphHeights) {
    EXPECT_EQ(graphToggleHeight(400, 0.5f, true), 800);
    EXPECT_EQ(graphToggleHeight(800, 0.5f, false), 400);
    EXPECT_EQ(graphToggleHeight(600, 0.614673f, true), 976);
    EXPECT_EQ(graphToggleHeight(976, 0.614673f, false), 600);
    EXPECT_EQ(graphToggleHeight(400, 0.95f, true), 471);      // the ratio stops at 0.85
    EXPECT_EQ(graphToggleHeight(110, 0.15f, false), 100);     // never below 100
    EXPECT_EQ(graphResizePrefHeight(400, 0.5f, true), 800);
    EXPECT_EQ(graphResizePrefHeight(800, 0.5f, false), 400);
    EXPECT_EQ(graphResizePrefHeight(120, 0.15f, false), 100);
    EXPECT_EQ(graphToggleHeight(20000, 0.5f, true), kMaxWindowSide); // the most X11 takes
    EXPECT_EQ(graphResizePrefHeight(20000, 0.15f, true), kMaxWindowSide);

    // A minimised window (0 x 0) resizes from the stored size, or 1274 x 775 without one.
    int w = 0, h = 0;
    usableWindowSize(w, h, 50, 60);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(1274, 775));
    w = 0, h = 0;
    usableWindowSize(w, h, 900, 600);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(900, 600));
    w = 640, h = 99;
    usableWindowSize(w, h, 900, 600);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(640, 600));
}

TEST(OverlayGeometry, InsetsRuleIsWhatTheFrameMeasures) {
    for (float border : {8.0f, 20.0f, 0.0f}) {
        SCOPED_TRACE(border);
        WindowHarness h;
        h.ui->measurementBorderThickness = h.ui->graphBorderThickness = border;
        const UIRenderer::Insets rule = h.ui->layoutReadoutInsets();
        h.frame();
        const UIRenderer::Insets measured = h.ui->readoutColumnInsets;
        EXPECT_FLOAT_EQ(measured.left, rule.left);
        EXPECT_FLOAT_EQ(measured.top, rule.top);
        EXPECT_FLOAT_EQ(measured.right, rule.right);
        EXPECT_FLOAT_EQ(measured.bottom, rule.bottom);
    }
}

// [SECTION] Placed windows stay on the screen

TEST(OverlayGeometry, PlacedWindowsAreMovedIntoTheWorkArea) {
    const WindowRect fullHd{0, 0, 1920, 1080};
    // A 670-pixel window keeps its geometry when the column hides; showing it
    // again widens it by the column to the left, past the screen's edge.
    const WindowRect narrowBack = *overlayShortcutRect(true, {130, 50, 670, 500}, {18, 18, 18, 18, 18});
    ASSERT_EQ(narrowBack, (WindowRect{-198, 50, 998, 500}));
    const struct {
        const char* name;
        WindowRect wanted, workArea, placed;
    } rows[] = {
        {"reset on a 1600 x 1000 screen", {136, 240, 1200, 800}, {0, 0, 1600, 1000}, {136, 200, 1200, 800}},
        {"reset on a 1366 x 768 laptop", {136, 240, 1200, 800}, {0, 0, 1366, 768}, {136, 0, 1200, 800}},
        {"Ctrl+O and back on a narrow window", narrowBack, fullHd, {0, 50, 998, 500}},
        {"already within", {100, 100, 800, 600}, fullHd, {100, 100, 800, 600}},
        {"exactly the work area", fullHd, fullHd, fullHd},
        {"larger than the work area", {50, 60, 2500, 1400}, fullHd, {0, 0, 2500, 1400}},
        {"wider only", {300, 100, 2000, 600}, fullHd, {0, 100, 2000, 600}},
        {"below a top panel", {10, 0, 800, 600}, {0, 32, 1920, 1048}, {10, 32, 800, 600}},
        {"second monitor at an offset", {3000, 900, 800, 600}, {1920, 0, 1280, 1024}, {2400, 424, 800, 600}},
        {"monitor left of the primary", {-2000, -50, 800, 600}, {-1280, 0, 1280, 1024}, {-1280, 0, 800, 600}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(fitWithinWorkArea(row.wanted, row.workArea), row.placed);
    }
}

TEST(OverlayGeometry, TheMonitorAWindowIsMostlyOn) {
    const std::vector<WindowRect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    EXPECT_EQ(mostOverlappedArea({1800, 100, 800, 600}, monitors), 1); // 680 pixels wide on the second
    EXPECT_EQ(mostOverlappedArea({1500, 100, 800, 600}, monitors), 0);
    EXPECT_EQ(mostOverlappedArea({-198, 50, 998, 500}, monitors), 0);
    EXPECT_EQ(mostOverlappedArea({4000, 100, 800, 600}, monitors), -1); // on none
    EXPECT_EQ(mostOverlappedArea({100, 100, 800, 600}, {}), -1);
}

// Two 1920-pixel monitors side by side; three with one left of the primary and
// a taller one right of it. A window the work areas cover stays; any other
// goes where more of it shows, never where less does.
TEST(OverlayGeometry, PlacedWindowsStayOnTheDesktopAcrossMonitors) {
    const std::vector<WindowRect> two = {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
    const std::vector<WindowRect> three = {
        {0, 0, 1920, 1080}, {-1280, 56, 1280, 1024}, {1920, 0, 2560, 1440}};
    const WindowRect onPrimary{100, 100, 800, 600}, onTheRight{2000, 100, 800, 600};
    const WindowRect onTheLeft{-1000, 100, 800, 600}, nowhere{-5000, 0, 10, 10};
    constexpr int kMax = std::numeric_limits<int>::max(), kMin = std::numeric_limits<int>::min();
    const struct {
        const char* name;
        const std::vector<WindowRect>& monitors;
        WindowRect wanted, current, placed;
    } rows[] = {
        {"2800 wide across both", two, {1000, 100, 2800, 700}, onPrimary, {1000, 100, 2800, 700}},
        {"1200 wide across the seam", two, {1800, 100, 1200, 700}, onPrimary, {1800, 100, 1200, 700}},
        {"past the right edge", two, {3500, 100, 800, 600}, onPrimary, {3040, 100, 800, 600}},
        {"2800 wide past the right edge", two, {2000, 100, 2800, 700}, onPrimary, {1040, 100, 2800, 700}},
        {"across the seam, below the bottom", two, {1800, 700, 1200, 600}, onPrimary, {1800, 480, 1200, 600}},
        {"mostly on the right, above the top", two, {2500, -40, 800, 600}, onPrimary, {2500, 0, 800, 600}},
        {"right of the desktop", two, {5000, 100, 800, 600}, onTheRight, {3040, 100, 800, 600}},
        {"larger than the desktop", two, {-100, -50, 4000, 1200}, onPrimary, {0, 0, 4000, 1200}},
        {"taller than the monitors", two, {0, -10, 3840, 1200}, onPrimary, {0, 0, 3840, 1200}},
        {"on the left monitor", three, onTheLeft, onPrimary, onTheLeft},
        {"across the left and the primary", three, {-500, 100, 1200, 700}, onPrimary, {-500, 100, 1200, 700}},
        {"above the left monitor's top", three, {-1000, 20, 800, 600}, onPrimary, {-1000, 56, 800, 600}},
        {"past the left edge", three, {-1500, 100, 800, 600}, onPrimary, {-1280, 100, 800, 600}},
        {"below the primary, on the right", three, {1500, 1000, 900, 300}, onPrimary, {1920, 1000, 900, 300}},
        {"wider than the taller, past it", three, {3000, 100, 3000, 800}, onPrimary, {1480, 100, 3000, 800}},
        {"on none: onto the one it is on", three, {-5000, 1300, 800, 600}, onTheLeft, {-1280, 480, 800, 600}},
        {"on none, nor is it now: the primary", three, {-5000, 1300, 800, 600}, nowhere, {0, 480, 800, 600}},
        {"near INT_MAX", three, {kMax - 100, kMax - 100, 800, 600}, onPrimary, {3680, 840, 800, 600}},
        {"near INT_MIN", three, {kMin + 10, kMin + 10, kMax, kMax}, onTheRight, {-1280, 0, kMax, kMax}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const WindowRect placed = placeOnWorkAreas(row.wanted, row.current, row.monitors);
        EXPECT_EQ(placed, row.placed);
        EXPECT_GE(visibleArea(placed, row.monitors), visibleArea(row.wanted, row.monitors));
    }
    EXPECT_EQ(placeOnWorkAreas({5000, 100, 800, 600}, onPrimary, {}), (WindowRect{5000, 100, 800, 600}));
}

// A stored size larger than the desktop (a hand edit, a file from a larger
// screen) opens a window no larger than the desktop, frame included; a size
// that fits is kept as it is, and so is the position.
TEST(OverlayGeometry, WindowSizesAreBroughtWithinTheDesktop) {
    const std::vector<WindowRect> one = {{0, 0, 1600, 1000}};
    const std::vector<WindowRect> sideBySide = {{0, 0, 1920, 1080}, {1920, -200, 2560, 1440}};
    const FrameExtents none, titled{2, 30, 2, 2};
    const struct {
        const char* name;
        WindowRect content;
        FrameExtents frame;
        std::vector<WindowRect> monitors;
        WindowRect sized;
    } rows[] = {
        {"fits", {107, 81, 1274, 775}, none, one, {107, 81, 1274, 775}},
        {"the screen's size", {0, 0, 1600, 1000}, none, one, {0, 0, 1600, 1000}},
        {"both sides too large", {107, 81, 32767, 32767}, none, one, {107, 81, 1600, 1000}},
        {"one side too large", {-500, 40000, 32767, 300}, none, one, {-500, 40000, 1600, 300}},
        {"frame included", {10, 10, 1600, 1000}, titled, one, {10, 10, 1596, 968}},
        {"fits across two monitors", {0, 0, 4000, 1400}, none, sideBySide, {0, 0, 4000, 1400}},
        {"the monitors' bounding box", {0, 0, 32767, 32767}, none, sideBySide, {0, 0, 4480, 1440}},
        {"no monitor named", {0, 0, 32767, 32767}, none, {}, {0, 0, kNoMonitorWidth, kNoMonitorHeight}},
        {"a frame leaving less than 100", {0, 0, 500, 500}, {0, 950, 0, 0}, one, {0, 0, 500, 100}},
        {"small sides stay", {0, 0, 80, 0}, titled, one, {0, 0, 80, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sizeWithinDesktop(row.content, row.frame, row.monitors), row.sized);
    }
}

TEST(OverlayGeometry, VisibleAreaCountsOverlappingMonitorsOnce) {
    const std::vector<WindowRect> mirrored = {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, {1000, 0, 1920, 1080}};
    EXPECT_EQ(visibleArea({0, 0, 4000, 2000}, mirrored), int64_t{2920} * 1080);
    EXPECT_EQ(visibleArea({-100, -100, 200, 200}, mirrored), 100 * 100);
    EXPECT_EQ(visibleArea({3000, 0, 100, 100}, mirrored), 0);
    EXPECT_EQ(visibleArea({10, 10, 0, 100}, mirrored), 0);
}

// Positions no desktop has, from a settings file, a window set or a request,
// are brought within reach before any sum: near INT_MAX they would overflow.
TEST(OverlayGeometry, WindowRectanglesAreBroughtWithinReach) {
    constexpr int kMax = std::numeric_limits<int>::max(), kMin = std::numeric_limits<int>::min();
    EXPECT_EQ(saneWindowRect({kMax, kMin, kMax, kMin}),
              (WindowRect{kMaxWindowCoordinate, kMinWindowCoordinate, kMaxWindowSide, 0}));
    EXPECT_EQ(saneWindowRect({-1280, 56, 800, 600}), (WindowRect{-1280, 56, 800, 600}));
    EXPECT_EQ(mostOverlappedArea({kMax - 100, kMax - 100, 800, 600}, {{0, 0, 1920, 1080}}), -1);

    WindowHarness h;
    h.ui->applySnapshotWindowRect(kMax, kMin + 5, 800, 600);
    EXPECT_EQ(h.ui->windowPosX, kMaxWindowCoordinate);
    EXPECT_EQ(h.ui->windowPosY, kMinWindowCoordinate);
}

// The factory reset does not move the window itself: it asks the entry point,
// which keeps the window on the screen as it places it.
TEST(OverlayGeometry, FactoryResetAsksForThePresetsPlace) {
    WindowHarness h;
    const struct {
        DeviceType type;
        WindowRect rect;
    } rows[] = {{DeviceType::Unknown, {135, 101, 1411, 900}},
                {DeviceType::Multimeter, {136, 240, 1200, 800}},
                {DeviceType::Psu, {100, 90, 1200, 500}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.type));
        h.state.deviceType = row.type;
        h.ui->resetDefaults();
        WindowRect asked;
        ASSERT_TRUE(h.ui->getPendingResize(asked.width, asked.height));
        ASSERT_TRUE(h.ui->getPendingPos(asked.x, asked.y));
        EXPECT_EQ(asked, row.rect);
        h.ui->clearPendingResize();
        h.ui->clearPendingPos();
    }
}

} // namespace
