// Labels too long for their widget end in "..." instead of being cut off: the
// rule itself, the OPEN METER entries and the typeface combo box.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/window/gui_driver.h"
#include "window/fitted_label.h"

namespace {

using wt::WindowHarness;

float widthOf(const std::string& text) {
    return ImGui::CalcTextSize(text.c_str()).x;
}

// The label of the widget whose text begins with start in a frame's texts (ImGui
// logs a button as "[ label ]" and a combo box as "{ preview }"); empty when
// there is none.
std::string drawnLabel(const std::string& texts, const std::string& start) {
    const size_t at = texts.find(start);
    if (at == std::string::npos) return {};
    size_t end = texts.find_first_of("\r\n", at);
    for (const char* closing : {" ]", " }"})
        end = std::min(end, texts.find(closing, at));
    return texts.substr(at, end - at);
}

// A start of whole followed by "...".
::testing::AssertionResult cutWithDots(const std::string& shown, const std::string& whole) {
    const size_t kept = shown.size() >= 3 ? shown.size() - 3 : 0;
    if (shown.size() > 3 && shown.compare(kept, 3, "...") == 0 && shown.size() < whole.size() &&
        whole.compare(0, kept, shown, 0, kept) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << shown << "\" is no cut of \"" << whole << "\" with dots";
}

TEST(FittedLabel, CutsOnlyWhatDoesNotFitAndShowsIt) {
    WindowHarness h;
    h.frame();
    ImGui::NewFrame();
    const std::string label = "SDM3065X  (connected)";
    const float whole = widthOf(label);
    const std::string degrees = "TEMP 25.3 \xC2\xB0"; // the sign is two bytes
    const struct {
        std::string text;
        float room;
        std::string shown;
    } cases[] = {
        {label, whole, label},         // exactly fits: as it stands
        {label, whole + 50.0f, label}, // room to spare
        {label, widthOf("SDM3065X  (conn..."), "SDM3065X  (conn..."},
        {label, widthOf("SDM3065X  (conn...") - 0.5f, "SDM3065X  (con..."},
        {label, widthOf("SDM3065X  (..."), "SDM3065X  (..."},
        {label, widthOf("SDM3065X  ..."), "SDM3065X..."}, // no blanks before the dots
        {degrees + "C inside", widthOf(degrees + "..."), degrees + "..."},
        {degrees + "C inside", widthOf(degrees + "...") - 0.5f, "TEMP 25.3..."}, // never half a character
        {label, widthOf("S..."), "S..."},
        {label, 1.0f, "..."},
        {"", 0.0f, ""},
    };
    for (const auto& c : cases) {
        const std::string shown = ellipsizeToWidth(c.text, c.room);
        EXPECT_EQ(shown, c.shown) << c.text << " in " << c.room;
        if (shown != "...") {
            EXPECT_LE(widthOf(shown), c.room) << shown;
        }
    }
    ImGui::EndFrame();
}

// The OPEN METER list at the control column's width: long labels end in
// "...", short ones stay whole, and a cut entry still starts its window.
TEST(FittedLabel, OpenMeterEntriesTooLongForTheColumnEndInDots) {
    WindowHarness h;
    wt::GuiDriver gui(h);
    h.holdProbe();
    UIRenderer& ui = *h.ui;
    const std::string longName = "Siglent SDM3065X Digital Multimeter, serial SDM36GBQ6R0123";
    const std::string port = h.devices.dev() + "/ttyUSB0";
    {
        std::lock_guard<std::mutex> lock(ui.probeMutex);
        ui.probeDisplayNames[port] = longName;
    }
    // The UNI-T meter is offered once the presence thread has seen it: set by
    // hand, a pass that began before would put it back to absent.
    h.unitAttached = true;
    ASSERT_TRUE(wt::waitFor([&] { return ui.unitHidPresent.load(); }));
    const std::string texts = wt::textsOfFrame(h);
    EXPECT_EQ(drawnLabel(texts, "BLE"), "BLE Meter") << texts;
    for (const std::string& whole :
         {longName, std::string("UNI-T UT61+ / UT161 / UT171 / UT181 / UT8802 / UT8804")})
        EXPECT_TRUE(cutWithDots(drawnLabel(texts, whole.substr(0, 8)), whole)) << texts;

    // The cut entry keeps the id of its whole label and starts its window.
    ASSERT_TRUE(gui.point("/ModeButtons_", [&](ImGuiWindow& w) {
        return ImHashStr(("###" + longName).c_str(), 0, w.GetID(("port:" + port).c_str()));
    }));
    gui.click();
    std::lock_guard<std::mutex> lock(h.windowsMutex);
    ASSERT_EQ(h.startedWindows.size(), 1u);
    EXPECT_EQ(h.startedWindows[0].back(), port);
}

TEST(FittedLabel, TypefaceComboShowsACutNameWithDots) {
    WindowHarness h;
    ImGui::GetIO().DisplaySize = ImVec2(1274, 3400); // every settings panel in view
    h.ui->showCustom = true;
    h.holdProbe();
    ASSERT_EQ(h.ui->systemFonts.at(0).first, "Default (Built-in)");
    const std::string texts = wt::textsOfFrame(h);
    EXPECT_TRUE(cutWithDots(drawnLabel(texts, "Default ("), "Default (Built-in)")) << texts;
}

} // namespace
