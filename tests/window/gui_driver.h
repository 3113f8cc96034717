// Drives whole headless frames of a test window like a user: finds a widget by
// moving the pointer over a window until the widget is hovered, clicks it, and
// types into a field.
#pragma once

#include <GLFW/glfw3.h>
#include <functional>
#include <imgui_internal.h>
#include <string>

#include "tests/window/window_harness.h"

namespace wt {

// The window whose name contains fragment (child windows are named
// "Parent/Child_XXXXXXXX"); nullptr when there is none.
inline ImGuiWindow* findWindow(const std::string& fragment) {
    for (ImGuiWindow* w : GImGui->Windows)
        if (std::string(w->Name).find(fragment) != std::string::npos) return w;
    return nullptr;
}

// One whole headless frame, and the texts it drew as ImGui logs them (a label
// as the widget shows it, one widget's text after another). ImGui ends a log
// with the window it began in and hands it to the clipboard.
inline std::string textsOfFrame(WindowHarness& h) {
    static std::string logged;
    logged.clear();
    ImGuiIO& io = ImGui::GetIO();
    const auto setClipboard = io.SetClipboardTextFn;
    io.SetClipboardTextFn = [](void*, const char* text) { logged += text; };
    ImGui::NewFrame();
    ImGui::LogToClipboard();
    h.ui->render();
    ImGui::LogFinish();
    ImGui::Render();
    io.SetClipboardTextFn = setClipboard;
    return logged;
}

class GuiDriver {
  public:
    explicit GuiDriver(WindowHarness& h) : h_(h) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyMap[ImGuiKey_Enter] = GLFW_KEY_ENTER;
        io.KeyMap[ImGuiKey_A] = GLFW_KEY_A;
        io.MousePos = ImVec2(-1, -1);
    }

    void frames(int n) {
        for (int i = 0; i < n; ++i) h_.frame();
    }

    // Runs frames until cond holds (up to timeoutMs).
    bool framesUntil(const std::function<bool()>& cond, int timeoutMs) {
        return waitFor(
            [&] {
                h_.frame();
                return cond();
            },
            timeoutMs);
    }

    // The button with this label in the control column.
    static ImGuiID button(ImGuiWindow& w, const char* label) { return w.GetID(label); }
    // The text field of an InputFloat with step buttons (it pushes its label).
    static ImGuiID stepField(ImGuiWindow& w, const char* label) { return ImHashStr("", 0, w.GetID(label)); }

    // Moves the pointer down the window, one frame per step of stepPx, until
    // the item is hovered. False when no place in the window hovers it.
    bool point(const std::string& window, const std::function<ImGuiID(ImGuiWindow&)>& idOf, float stepPx = 3.0f) {
        h_.frame();
        ImGuiWindow* w = findWindow(window);
        if (!w) return false;
        const ImGuiID id = idOf(*w);
        const ImRect r = w->InnerRect;
        for (float y = r.Min.y + 1.0f; y < r.Max.y; y += stepPx) {
            ImGui::GetIO().MousePos = ImVec2(r.Min.x + 40.0f, y);
            h_.frame();
            if (GImGui->HoveredId == id) return true;
        }
        return false;
    }

    // Presses and releases the left button where the pointer is.
    void click() {
        ImGuiIO& io = ImGui::GetIO();
        io.MouseDown[0] = true;
        h_.frame();
        io.MouseDown[0] = false;
        h_.frame();
    }

    bool clickButton(const char* label) {
        if (!point("/ModeButtons_", [&](ImGuiWindow& w) { return button(w, label); })) return false;
        click();
        return true;
    }

    // Clicks into a set-point field, replaces its text and presses Enter.
    bool enter(const char* fieldLabel, const std::string& text) {
        return enterInto([&](ImGuiWindow& w) { return stepField(w, fieldLabel); }, text);
    }
    // The same for a field without step buttons.
    bool enterPlain(const char* fieldLabel, const std::string& text) {
        return enterInto([&](ImGuiWindow& w) { return button(w, fieldLabel); }, text);
    }
    // Ctrl+clicks a slider, which turns it into a text field, types text and presses Enter.
    bool enterSlider(const char* sliderLabel, const std::string& text) {
        ImGuiIO& io = ImGui::GetIO();
        return enterInto([&](ImGuiWindow& w) { return button(w, sliderLabel); }, text,
                         [&] {
                             io.KeyCtrl = true;
                             click();
                             io.KeyCtrl = false;
                         });
    }

  private:
    bool enterInto(const std::function<ImGuiID(ImGuiWindow&)>& idOf, const std::string& text,
                   const std::function<void()>& activate = {}) {
        if (!point("/ModeButtons_", idOf)) return false;
        if (activate)
            activate();
        else
            click();
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = true;
        tapKey(GLFW_KEY_A);
        io.KeyCtrl = false;
        for (char c : text) io.AddInputCharacter(static_cast<unsigned char>(c));
        h_.frame();
        tapKey(GLFW_KEY_ENTER);
        return true;
    }

    void tapKey(int key) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeysDown[key] = true;
        h_.frame();
        io.KeysDown[key] = false;
        h_.frame();
    }

    WindowHarness& h_;
};

} // namespace wt
