// Areas of the window that later changes draw: the control column, the
// power-supply readouts, the graph, and the seeding of the supply's set points.
//
// FIXME: each is an empty hook until the graph, controls and supply readouts land.
#include "window/ui_renderer.h"

void UIRenderer::renderModeButtonsColumn() {}

void UIRenderer::renderPSUReadouts(DeviceType type) { (void)type; }

void UIRenderer::renderGraphDisplay() {}

void UIRenderer::maybeSeedPsuSetpointsFromDevice() {}
