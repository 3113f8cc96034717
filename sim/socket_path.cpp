#include "sim/socket_path.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace sim {

namespace {

enum class Probe { Nothing, Stale, Served, Failed };

// A stream connection is enough to tell: a listener answers, or refuses the
// type (a packet socket's EPROTOTYPE), or has a full backlog (EAGAIN); only a
// socket file that nobody listens on refuses the connection itself. Nothing is
// sent, so the listener sees no more than a client that changed its mind.
Probe probe(const std::string& path, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        error = "socket path too long: " + path;
        return Probe::Failed;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return Probe::Failed;
    }
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int err = errno;
    ::close(fd);
    if (result == 0 || err == EPROTOTYPE || err == EAGAIN) return Probe::Served;
    if (err == ECONNREFUSED) return Probe::Stale;
    if (err == ENOENT) return Probe::Nothing;
    error = "connect " + path + ": " + std::strerror(err);
    return Probe::Failed;
}

} // namespace

bool socketServed(const std::string& path) {
    std::string ignored;
    return probe(path, ignored) == Probe::Served;
}

bool claimSocketPath(const std::string& path, std::string& error) {
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        error = "socket path too long: " + path;
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        error = "stat " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        error = path + " exists and is not a socket; it is left alone";
        return false;
    }
    switch (probe(path, error)) {
    case Probe::Nothing:
        return true;
    case Probe::Served:
        error = "another program serves " + path;
        return false;
    case Probe::Failed:
        return false;
    case Probe::Stale:
        break;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = "remove the stale socket " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace sim
