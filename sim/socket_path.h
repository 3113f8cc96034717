// The paths that simulators serve their sockets at. A path the user chose may
// hold what a killed simulator left behind, a socket another simulator still
// serves, or a file that is none of ours; only the first may go.
#pragma once

#include <string>

namespace sim {

// Whether a program listens on the Unix socket at path (of any socket type).
bool socketServed(const std::string& path);

// Makes path ready for a new listening socket. Nothing may be there but a
// socket that nobody listens on any more, which is removed. Anything else, a
// file that is no socket (a symbolic link included) or a socket that another
// program serves, is left alone: false with error saying why.
bool claimSocketPath(const std::string& path, std::string& error);

} // namespace sim
