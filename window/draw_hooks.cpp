// Areas of the control column that later changes draw: the OPEN METER list of
// other instruments and the CUSTOM settings panels.
//
// FIXME: each is an empty hook until the other-meters list and the settings
// panels land.
#include "window/ui_renderer.h"

void UIRenderer::renderOpenMeterList(bool columnBusy) { (void)columnBusy; }

void UIRenderer::renderCustomPanels() {}
