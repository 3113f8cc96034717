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

// A port path as the list names it: the stable alias in byIdDir of the node the
// path leads to (the first alias in name order), or the path unchanged when no
// alias leads there or the path leads nowhere. A port typed on the command line
// or stored in a settings file so meets the same port in the list.
std::string stableSerialPortPath(const std::string& path, const std::string& byIdDir);
