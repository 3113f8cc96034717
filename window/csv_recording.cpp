// CSV recording of the readings the queue drain hands over.
//
// FIXME: recording lands with the graph and controls change; until then no
// recording is ever started, so these are never reached with a file open.
#include "window/ui_renderer.h"

void UIRenderer::startRecording() {}

void UIRenderer::stopRecording() {
    if (csvFile.is_open()) csvFile.close();
    recording = false;
    csvHasLastRow = false;
}

void UIRenderer::writeRecordToCSV(const MeasurementData& reading, bool overloaded) {
    (void)reading;
    (void)overloaded;
}
