// Areas of the control column that later changes draw: the OPEN METER list of
// other instruments and the multi-instance panel at the end of the settings
// panels (the window-set preview and its save button).
//
// FIXME: each is an empty hook until the other-meters list and the window-set
// panel land.
#include "window/ui_renderer.h"

void UIRenderer::renderOpenMeterList(bool columnBusy) { (void)columnBusy; }

void UIRenderer::renderMultiInstancePanel() {}
