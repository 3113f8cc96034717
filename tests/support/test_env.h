// What every test process gets before its first test: telemetry off and a
// temporary HOME of its own, removed at exit.
#pragma once

#include <string>

namespace testenv {
const std::string& home();
std::string sourceDir(); // the source tree, for fixtures under tests/data
void setUp();
} // namespace testenv
