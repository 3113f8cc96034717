// Overlay geometry: the shortcut's window rectangles with the insets of the
// Part's example and with the insets the frame really measures, the heights
// of the graph toggle and of the graph-resizes-window preference, and the
// insets rule that saving and loading share.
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

} // namespace
