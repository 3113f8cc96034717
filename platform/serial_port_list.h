// Lists the serial ports of USB serial adapters. Any thread; reads the file
// system only, opens no device node and keeps no state.
#pragma once

#include <string>
#include <vector>

// The ttyUSB* and ttyACM* nodes of deviceDir, each under its stable alias in
// byIdDir when one links to it (ttyUSB numbers change with plug order; the alias
// does not), sorted byte by byte. With no adapter the list holds the two
// placeholders deviceDir/ttyUSB0 and deviceDir/ttyACM0, which fail to open.
// A folder that cannot be listed counts as empty.
std::vector<std::string> listSerialPorts(const std::string& deviceDir, const std::string& byIdDir);
