// The window frame: one GUI window filling the OS window, the control column on
// the left, and the readout stack on the right with up to three sections (supply
// readouts, multimeter readout, graph) between draggable split handles; the
// overlay shortcut; and the update notice, shown once per run.
#include <GLFW/glfw3.h>
#include <algorithm>
#include <cmath>

#include "model/steady_clock.h"
#include "telemetry/telemetry.h"
#include "window/ui_renderer.h"

namespace {

// readoutStackLayout and render take this off the height once per gap, so it must stay equal to
// the three items splitHandle stacks.
constexpr float kSplitterHeight = 14.0f; // 3 spacer, 8 handle, 3 spacer
constexpr float kMinSectionHeight = 80.0f;
constexpr float kSectionRounding = 8.0f;
// The limits stop a drag from squeezing either side away: with 600 px to share, the first part
// stays between 90 and 510.
constexpr float kMinRatio = 0.15f, kMaxRatio = 0.85f;

// A full-width handle that moves the ratio by the mouse's vertical movement.
void splitHandle(const char* id, float& ratio, float total, bool seeThrough) {
    // Zero spacing keeps the two spacers and the handle at 3 + 8 + 3 px, with no style gap added
    // between them.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    ImGui::Dummy(ImVec2(1, 3));
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, seeThrough ? 0.0f : 0.5f));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered,
                          seeThrough ? ImVec4(1, 0.6f, 0, 0.25f) : ImVec4(0.3f, 0.3f, 0.3f, 0.8f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, seeThrough ? ImVec4(1, 0.6f, 0, 0.4f) : ImVec4(0.4f, 0.4f, 0.4f, 1));
    ImGui::Button(id, ImVec2(-1, 8));
    // The item stays active while the button is held, even if the pointer leaves the handle. Over
    // a total of 600, a 30 px movement adds 0.05. The test on total avoids dividing by zero or by
    // a negative height in a tiny window.
    if (ImGui::IsItemActive() && total > 1.0f)
        ratio = std::clamp(ratio + ImGui::GetIO().MouseDelta.y / total, kMinRatio, kMaxRatio);
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
    ImGui::PopStyleColor(3);
    ImGui::Dummy(ImVec2(1, 3));
    ImGui::PopStyleVar();
}

// Leaves one colour and two style variables pushed for endSection to pop. endSection must
// therefore follow even when this returns false, and ImGui requires EndChild in that case too. The
// result only says whether the contents are worth drawing.
bool beginSection(const char* id, float height, ImVec4 borderColor, float borderThickness) {
    ImGui::PushStyleColor(ImGuiCol_Border, borderColor);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, borderThickness);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, kSectionRounding);
    const bool open = ImGui::BeginChild(id, ImVec2(-1, height), true,
                                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    return open;
}

void endSection() {
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
}

int sectionCount(const ReadoutStackLayout& layout) {
    return (layout.psuShown ? 1 : 0) + (layout.dmmShown ? 1 : 0) + (layout.graphShown ? 1 : 0);
}

} // namespace

// Decides which sections show and how high the readouts are. The graph gets no height here, since
// render gives it whatever remains. For device types not named below, psuShown keeps the default
// from ReadoutStackLayout.
ReadoutStackLayout UIRenderer::readoutStackLayout(DeviceType type, float areaHeight) const {
    ReadoutStackLayout layout;
    layout.graphShown = showGraph;
    layout.dmmShown = true;
    if (type == DeviceType::PsuPlusMeter) {
        layout.psuShown = psuSectionVisible;
        // The meter section steps in when the supply section is hidden, so this device type is
        // never left without a readout.
        layout.dmmShown = dmmSectionVisible || !layout.psuShown;
    } else if (type == DeviceType::Psu) {
        layout.psuShown = psuSectionVisible;
        layout.dmmShown = !layout.psuShown;
    } else if (deviceTypeIsUsbPowerMeter(type)) {
        // These devices have no fallback to the meter section, so hiding the supply section can
        // leave only the graph, or no section at all.
        layout.psuShown = psuSectionVisible;
        layout.dmmShown = false;
    }
    // The max covers a count of zero, which would otherwise add a splitter's height. With 628 px
    // and three sections, H is 600; a splitRatio of 0.5 gives the readouts 300, and a psuDmmSplit
    // of 0.6 divides that into 180 and 120.
    const float H = areaHeight - kSplitterHeight * static_cast<float>(std::max(0, sectionCount(layout) - 1));
    if (layout.psuShown && layout.dmmShown) {
        const float top = showGraph ? H * splitRatio : H;
        layout.psuHeight = top * psuDmmSplit;
        layout.dmmHeight = top - layout.psuHeight;
    } else if (layout.psuShown || layout.dmmShown) {
        (layout.psuShown ? layout.psuHeight : layout.dmmHeight) = showGraph ? H * splitRatio : H;
    }
    // Zero passes through unchanged, so a hidden section keeps no height. Raising a small one to
    // the minimum can make the sum exceed the area.
    const auto atLeastMinimum = [](float h) { return (h > 0.0f && h < kMinSectionHeight) ? kMinSectionHeight : h; };
    layout.psuHeight = atLeastMinimum(layout.psuHeight);
    layout.dmmHeight = atLeastMinimum(layout.dmmHeight);
    return layout;
}

void UIRenderer::render() {
    update();

    const float borders = std::max(graphBorderThickness, measurementBorderThickness);
    // With the control column hidden, the outer window is clear even if transparentBackground is
    // off; the sections then paint their own background.
    const bool seeThrough = transparentBackground || !controlsColumnVisible;
    // Rounded so that the contents start on a whole pixel; a border of 2 gives 12.
    const float padding = std::round(borders + 8.0f + 2.0f);
    const ImVec2 display = io.DisplaySize;

    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(display);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(padding, padding));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg,
                          ImVec4(backgroundColor.x, backgroundColor.y, backgroundColor.z, seeThrough ? 0.0f : 1.0f));
    ImGui::Begin("Mervane - By Quennor v2.2.5 (" __DATE__ " " __TIME__ ")", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus);
    // Begin has already read both variables, so popping them here keeps this padding out of the
    // child windows.
    ImGui::PopStyleVar(2);
    // The update notice is centred on the whole window, not on the readout stack it is drawn from.
    const ImVec2 windowPos = ImGui::GetWindowPos(), windowSize = ImGui::GetWindowSize();

    // Overlay shortcut: Ctrl+O hides or shows the control column.
    if (io.KeyCtrl && ImGui::IsKeyPressed(GLFW_KEY_O, true)) {
        controlsColumnVisible = !controlsColumnVisible;
        // A waiting width request is only consumed while the column is visible, so without this it
        // would linger and resize the window when the column came back.
        pendingReadoutWidthPx.reset();
        if (window) applyOverlayShortcutGeometry();
    }

    if (controlsColumnVisible) {
        // The control column stays opaque whatever the transparency settings, which affect only
        // the readout side.
        ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(backgroundColor.x, backgroundColor.y, backgroundColor.z, 1));
        ImGui::BeginChild("ModeButtons", ImVec2(static_cast<float>(kControlsColumnWidth), 0), true,
                          ImGuiWindowFlags_AlwaysVerticalScrollbar);
        renderModeButtonsColumn();
        ImGui::EndChild();
        ImGui::PopStyleColor();
        ImGui::SameLine(0.0f, ImGui::GetStyle().ColumnsMinSpacing);

        // After SameLine, the cursor and the available region describe the space to the right of
        // the control column, which the readout stack will fill.
        const ImVec2 cursor = ImGui::GetCursorScreenPos();
        const ImVec2 avail = ImGui::GetContentRegionAvail();
        // Left, top, right and bottom margins around the readouts, with the control column's width
        // taken out of the left one. Padding of 12 and a column gap of 6 give a left inset of 18.
        const float insets[4] = {cursor.x - kControlsColumnWidth, cursor.y, display.x - (cursor.x + avail.x),
                                 display.y - (cursor.y + avail.y)};
        // Margins that are negative or above 64 px are rejected, as are those from a very small
        // window, and the previous insets stay in force.
        const bool insetsValid = std::all_of(std::begin(insets), std::end(insets),
                                             [](float inset) { return inset >= 0.0f && inset <= 64.0f; });
        if (display.x > kControlsColumnWidth + 100 && display.y > 100 && insetsValid)
            readoutColumnInsets = {insets[0], insets[1], insets[2], insets[3]};
        readoutColumnWidthPx = static_cast<int32_t>(std::lround(avail.x));

        if (pendingReadoutWidthPx && window) {
            const int32_t requested = *pendingReadoutWidthPx;
            // Cleared before the resize so that one request changes the window only once.
            pendingReadoutWidthPx.reset();
            int w = 0, h = 0;
            glfwGetWindowSize(window, &w, &h);
            // Control column, 100 px of readouts, the window padding on both sides and the gap
            // between the columns. The rounded term must match the padding computed at the top of
            // render.
            const int minimum = kControlsColumnWidth + 100 +
                                static_cast<int>(std::lround(2.0f * std::round(borders + 10.0f) +
                                                             ImGui::GetStyle().ColumnsMinSpacing));
            // Only the readout column stretches with the window, so the difference in its width is
            // applied to the whole window: at 1000 px wide with a 600 px column, a request for 700
            // gives 1100.
            const int target = std::max(w + (requested - readoutColumnWidthPx), minimum);
            if (target != w) {
                glfwSetWindowSize(window, target, h);
                windowWidth = target;
            }
            saveConfig();
        }
    } else {
        int w = windowWidth, h = 0;
        if (window) glfwGetWindowSize(window, &w, &h);
        readoutColumnWidthPx = w;
    }

    // The readout stack.
    const ImVec2 area = ImGui::GetContentRegionAvail();
    // Stays pushed until the stack is finished, because the section children take this background
    // as well.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(backgroundColor.x, backgroundColor.y, backgroundColor.z,
                                                   transparentBackground ? backgroundOpacity : 1.0f));
    if (controlsColumnVisible) {
        // Leaves room for the outer half of a thick section border, which the child would
        // otherwise clip: a border of 6 gives 5, and thin ones get the minimum of 4.
        const float stackPadding = std::max(std::ceil(borders * 0.5f) + 2.0f, 4.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(stackPadding, stackPadding));
        // A child without a border ignores WindowPadding unless AlwaysUseWindowPadding is set.
        ImGui::BeginChild("ReadoutStack", ImVec2(0, 0), false,
                          ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
        ImGui::PopStyleVar();
    }

    // Read once, so the layout and the supply readouts work from the same device type throughout
    // the frame.
    const DeviceType type = meterState.deviceType.load();
    const ReadoutStackLayout layout = readoutStackLayout(type, area.y);
    // The same height that splitRatio is applied to in readoutStackLayout; the graph handle needs
    // it to turn mouse pixels into a ratio.
    const float H = area.y - kSplitterHeight * static_cast<float>(std::max(0, sectionCount(layout) - 1));
    const float psuHeight = layout.psuHeight, dmmHeight = layout.dmmHeight;

    struct Section {
        bool shown;
        const char* id;
        float height;
        bool psu;
    };
    const Section psuSection{layout.psuShown, "PSUSection", psuHeight, true};
    const Section dmmSection{layout.dmmShown, "Measurement", dmmHeight, false};
    const Section order[2] = {psuOnTop ? psuSection : dmmSection, psuOnTop ? dmmSection : psuSection};
    bool drewReadout = false;
    for (int i = 0; i < 2; ++i) {
        const Section& section = order[i];
        if (!section.shown) continue;
        if (drewReadout)
            splitHandle("##split_psu_dmm", psuDmmSplit, psuHeight + dmmHeight + kSplitterHeight, seeThrough);
        // Without a graph, the final visible readout takes all remaining height, which absorbs
        // rounding and item spacing. The first entry is final when the second is hidden.
        const bool last = !showGraph && (i == 1 || !order[1].shown);
        const float height = last ? std::max(kMinSectionHeight, ImGui::GetContentRegionAvail().y)
                                  : std::max(kMinSectionHeight, section.height);
        if (beginSection(section.id, height, measurementBorderColor, measurementBorderThickness)) {
            if (section.psu)
                renderPSUReadouts(type);
            else
                renderMeasurementDisplay();
        }
        endSection();
        drewReadout = true;
    }
    if (showGraph) {
        if (drewReadout) splitHandle("##split_graph", splitRatio, H, seeThrough);
        const float height = std::max(kMinSectionHeight, ImGui::GetContentRegionAvail().y);
        if (beginSection("Graph", height, graphBorderColor, graphBorderThickness)) renderGraphDisplay();
        endSection();
    }

    renderUpdateNotice(ImVec2(windowPos.x + windowSize.x * 0.5f, windowPos.y + windowSize.y * 0.5f));

    // Must see the same value of controlsColumnVisible as the matching BeginChild above, or
    // ImGui's window stack becomes unbalanced.
    if (controlsColumnVisible) ImGui::EndChild();
    ImGui::PopStyleColor();
    ImGui::End();
    ImGui::PopStyleColor();

    // Runs after End and the last colour pop, so anything it draws is neither nested in the main
    // window nor given its background colour.
    settingsPanelsStep(steadyNowNs());
}

void UIRenderer::renderUpdateNotice(ImVec2 centre) {
    constexpr const char* kPopup = "##MervaneUpdateAvail";
    std::string version, url;
    if (quennor_update_available(version, url) && quennor_update_notifications_enabled()) {
        if (!updatePopupClosed && updatePopupPending) {
            // Clearing the pending flag makes this a single call per notice. OpenPopup and
            // BeginPopupModal must run in the same window, because ImGui derives the popup's
            // identity from it.
            ImGui::OpenPopup(kPopup);
            updatePopupPending = false;
            ImGui::SetNextWindowPos(centre, ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
        }
    } else {
        // Rearms the notice while there is no update or notifications are off, so it can open when
        // both conditions next hold.
        updatePopupClosed = false;
        updatePopupPending = true;
    }

    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24, 20));
    // Wide enough for both buttons' whole labels; the wrapped text would
    // otherwise let the automatic size shrink them.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float buttonWidth = ImGui::CalcTextSize("Download installer").x + style.FramePadding.x * 2.0f;
    // The 24 repeats the horizontal padding pushed above. With a buttonWidth of 160 and spacing of
    // 8 the minimum is 376; removing 48 of padding leaves 328, and half comes out at exactly 160.
    ImGui::SetNextWindowSizeConstraints(ImVec2(2.0f * (buttonWidth + 24.0f) + style.ItemSpacing.x, 0.0f),
                                        ImVec2(FLT_MAX, FLT_MAX));
    if (ImGui::BeginPopupModal(kPopup, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove)) {
        ImGui::TextWrapped("A newer Mervane is available (v%s).", version.c_str());
        ImGui::Spacing();
        ImGui::Separator();
        ImGui::Spacing();
        const float half = (ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x) * 0.5f;
        const bool download = ImGui::Button("Download installer", ImVec2(half, 0));
        ImGui::SameLine();
        // The button comes first in the condition so that it is drawn on every frame, whether or
        // not Escape is pressed.
        const bool dismiss = ImGui::Button("Dismiss", ImVec2(half, 0)) || ImGui::IsKeyPressed(GLFW_KEY_ESCAPE, false);
        ImGui::Spacing();
        ImGui::Separator();
        ImGui::Spacing();
        ImGui::Checkbox("Don't notify me about updates", &updateDontNotify);
        if (download || dismiss) {
            // The checkbox takes effect only when the notice is closed by either button or Escape;
            // ticking it alone changes no setting.
            if (updateDontNotify) quennor_set_update_notifications_enabled(false);
            if (download) {
                // Only a plain https link from the network reaches the browser;
                // anything else opens the update server's downloads page.
                const std::string link = quennor_download_link_to_open(url);
                if (!link.empty()) {
                    // Created on first use and kept for later links.
                    if (!browserLauncher) browserLauncher = BrowserLauncher::create();
                    browserLauncher->openURL(link);
                }
            }
            ImGui::CloseCurrentPopup();
            updatePopupClosed = true;
        }
        // Unlike EndChild, EndPopup may only be called when the matching begin returned true.
        ImGui::EndPopup();
    }
    ImGui::PopStyleVar();
}
