#include "plot/plot.h"

#include <algorithm>
#include <cmath>

namespace plot {

namespace {

constexpr float kDefaultWidthPx = 400;
constexpr float kDefaultHeightPx = 300;
constexpr float kPadPx = 8;           // frame edge to the outermost label
constexpr float kGapPx = 4;           // a label to what it labels
constexpr float kXTickSpacingPx = 90; // first guess; widened when labels are wider
constexpr float kYTickSpacingLines = 3;
constexpr size_t kLabelBytes = 32;

struct TickLabels {
    Ticks ticks;
    char text[Ticks::kMaxCount][kLabelBytes];
    float widest = 0;
};

TickLabels labelTicks(Range r, int target) {
    TickLabels l;
    l.ticks = niceTicks(r.min, r.max, target);
    for (int i = 0; i < l.ticks.count; ++i) {
        tickLabel(l.ticks.values[i], l.ticks, l.text[i], kLabelBytes);
        l.widest = std::max(l.widest, ImGui::CalcTextSize(l.text[i]).x);
    }
    return l;
}

bool hasText(const char* s) {
    return s && *s;
}

// Centre of the pixel a coordinate falls in, so one-pixel lines stay crisp.
float pixelCentre(float v) {
    return std::floor(v) + 0.5f;
}

// Text turned a quarter turn anticlockwise (reading upwards), centred on centre.
// AddText drops glyphs outside the clip rectangle, so the text is laid out flat
// at the clip rectangle's corner and its vertices are then turned into place.
void addUpwardText(ImDrawList& dl, ImVec2 centre, ImU32 color, const char* text) {
    const ImVec2 size = ImGui::CalcTextSize(text);
    const ImVec2 at = dl.GetClipRectMin();
    const float flatX = at.x + size.x / 2;
    const float flatY = at.y + size.y / 2;
    const int first = dl.VtxBuffer.Size;
    dl.AddText(at, color, text);
    for (int i = first; i < dl.VtxBuffer.Size; ++i) {
        ImVec2& p = dl.VtxBuffer[i].pos;
        const float dx = p.x - flatX;
        const float dy = p.y - flatY;
        p = ImVec2(centre.x + dy, centre.y - dx);
    }
}

} // namespace

Colors styleColors() {
    const ImGuiStyle& style = ImGui::GetStyle();
    ImVec4 grid = style.Colors[ImGuiCol_Text];
    grid.w *= 0.25f;
    return Colors{ImGui::GetColorU32(ImGuiCol_FrameBg), ImGui::GetColorU32(ImGuiCol_WindowBg),
                  ImGui::GetColorU32(ImGuiCol_Border), ImGui::ColorConvertFloat4ToU32(grid),
                  ImGui::GetColorU32(ImGuiCol_Text)};
}

bool Plot::begin(const char* id, ImVec2 requested, const Axes& axes, const Colors& colors) {
    IM_ASSERT(!open_ && "plot::Plot::begin() called twice without end()");
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return false;
    const ImVec2 extent = ImGui::CalcItemSize(requested, kDefaultWidthPx, kDefaultHeightPx);
    const ImVec2 origin = window->DC.CursorPos;
    frameRect_ = ImRect(origin.x, origin.y, origin.x + extent.x, origin.y + extent.y);
    ImGui::ItemSize(frameRect_);
    if (!ImGui::ItemAdd(frameRect_, window->GetID(id))) return false;

    drawList_ = window->DrawList;
    ImDrawList& dl = *drawList_;
    x_ = usableRange(axes.x);
    y_ = usableRange(axes.y);
    const bool xLabel = hasText(axes.xLabel);
    const bool yLabel = hasText(axes.yLabel);
    const float lineH = ImGui::GetTextLineHeight();
    const ImRect& f = frameRect_;

    // Heights first: the y ticks depend only on the height, and their labels'
    // width decides how much width is left for the data.
    const float top = f.Min.y + std::max(kPadPx, lineH / 2);
    const float bottom = std::max(top + 1, f.Max.y - kPadPx - lineH - kGapPx - (xLabel ? lineH + kGapPx : 0));
    const TickLabels yTicks = labelTicks(y_, tickTarget(bottom - top, lineH * kYTickSpacingLines));
    const float yAxisWidth = kGapPx + yTicks.widest + (yLabel ? kGapPx + lineH : 0) + kPadPx;
    // The side without the y axis keeps room for half an x tick label, which
    // is centred on its tick and may sit right at the plot's edge.
    const float estimateWidth = f.GetWidth() - yAxisWidth - kPadPx;
    const TickLabels estimate = labelTicks(x_, tickTarget(estimateWidth, kXTickSpacingPx));
    const float freeSide = std::max(kPadPx, estimate.widest / 2);
    float left = f.Min.x + freeSide;
    float right = f.Max.x - freeSide;
    if (axes.ySide == YSide::Left)
        left = f.Min.x + yAxisWidth;
    else
        right = f.Max.x - yAxisWidth;
    plotRect_ = ImRect(left, top, std::max(left + 1, right), bottom);
    const ImRect& p = plotRect_;

    // As many x ticks as fit with a gap of two lines' height between labels.
    TickLabels xTicks = labelTicks(x_, tickTarget(p.GetWidth(), kXTickSpacingPx));
    const float labelRoom = xTicks.widest + 2 * lineH;
    if (xTicks.ticks.count > 1 && xTicks.ticks.step / (x_.max - x_.min) * p.GetWidth() < labelRoom)
        xTicks = labelTicks(x_, tickTarget(p.GetWidth(), labelRoom));

    dl.AddRectFilled(f.Min, f.Max, colors.frameBg, ImGui::GetStyle().FrameRounding);
    dl.AddRectFilled(p.Min, p.Max, colors.plotBg);
    dl.PushClipRect(f.Min, f.Max, true);
    for (int i = 0; i < yTicks.ticks.count; ++i) {
        const float y = toScreen(x_.min, yTicks.ticks.values[i]).y;
        if (y < p.Min.y - 0.5f || y > p.Max.y + 0.5f) continue;
        dl.AddLine(ImVec2(p.Min.x, pixelCentre(y)), ImVec2(p.Max.x, pixelCentre(y)), colors.grid);
        const ImVec2 size = ImGui::CalcTextSize(yTicks.text[i]);
        const float x = axes.ySide == YSide::Left ? p.Min.x - kGapPx - size.x : p.Max.x + kGapPx;
        dl.AddText(ImVec2(x, y - size.y / 2), colors.text, yTicks.text[i]);
    }
    for (int i = 0; i < xTicks.ticks.count; ++i) {
        const float x = toScreen(xTicks.ticks.values[i], y_.min).x;
        if (x < p.Min.x - 0.5f || x > p.Max.x + 0.5f) continue;
        dl.AddLine(ImVec2(pixelCentre(x), p.Min.y), ImVec2(pixelCentre(x), p.Max.y), colors.grid);
        const ImVec2 size = ImGui::CalcTextSize(xTicks.text[i]);
        dl.AddText(ImVec2(x - size.x / 2, p.Max.y + kGapPx), colors.text, xTicks.text[i]);
    }
    if (xLabel) {
        const float width = ImGui::CalcTextSize(axes.xLabel).x;
        dl.AddText(ImVec2(p.GetCenter().x - width / 2, p.Max.y + kGapPx + lineH + kGapPx), colors.text,
                   axes.xLabel);
    }
    if (yLabel) {
        const float x =
            axes.ySide == YSide::Left ? f.Min.x + kPadPx + lineH / 2 : f.Max.x - kPadPx - lineH / 2;
        addUpwardText(dl, ImVec2(x, p.GetCenter().y), colors.text, axes.yLabel);
    }
    dl.PopClipRect();

    dl.PushClipRect(p.Min, p.Max, true);
    borderColor_ = colors.border;
    open_ = true;
    return true;
}

void Plot::end() {
    IM_ASSERT(open_ && "plot::Plot::end() without a successful begin()");
    drawList_->PopClipRect();
    drawList_->AddRect(plotRect_.Min, plotRect_.Max, borderColor_);
    open_ = false;
}

ImVec2 Plot::toScreen(double x, double y) const {
    const double tx = (x - x_.min) / (x_.max - x_.min);
    const double ty = (y - y_.min) / (y_.max - y_.min);
    return ImVec2(static_cast<float>(plotRect_.Min.x + tx * plotRect_.GetWidth()),
                  static_cast<float>(plotRect_.Max.y - ty * plotRect_.GetHeight()));
}

int Plot::columns() const {
    return std::max(1, static_cast<int>(plotRect_.GetWidth()));
}

} // namespace plot
