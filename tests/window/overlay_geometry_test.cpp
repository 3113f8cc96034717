// Overlay geometry: the shortcut's window rectangles with the insets of the
// Part's example and with the insets the frame really measures, the heights
// of the graph toggle and of the graph-resizes-window preference, and the
// insets rule that saving and loading share; and the places the program picks
// for the window kept within the monitor's work area.
#include <gtest/gtest.h>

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
