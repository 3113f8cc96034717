// The CUSTOM settings panels of the control column, drawn by a later change;
// whatever draws them ends with the multi-instance panel.
//
// FIXME: only the multi-instance panel until the settings panels land.
#include "window/ui_renderer.h"

void UIRenderer::renderCustomPanels() { renderMultiInstancePanel(); }
