// A Dear ImGui context with no window system and no renderer: tests and
// benchmarks build frames in it and read the draw data back.
#pragma once

#include <imgui.h>

namespace testenv {

class HeadlessImGui {
  public:
    explicit HeadlessImGui(ImVec2 display = ImVec2(1280, 800)) : display_(display) {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = display;
        io.DeltaTime = 1.0f / 60;
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }
    ~HeadlessImGui() { ImGui::DestroyContext(context_); }
    HeadlessImGui(const HeadlessImGui&) = delete;
    HeadlessImGui& operator=(const HeadlessImGui&) = delete;

    // Starts a frame with one undecorated window covering the display.
    void beginFrame() {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(display_);
        ImGui::Begin("Headless", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    }

    // Ends the window and the frame; the draw data lives until the next frame.
    const ImDrawData& endFrame() {
        ImGui::End();
        ImGui::Render();
        return *ImGui::GetDrawData();
    }

  private:
    ImGuiContext* context_ = nullptr;
    ImVec2 display_;
};

} // namespace testenv
