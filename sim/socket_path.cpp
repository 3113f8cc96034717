#include "sim/socket_path.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/test_hooks.h"

namespace sim {

namespace {

enum class Probe { Nothing, Stale, Served, Failed };

constexpr int kListenBacklog = 4;
// Tries at a lock file that keeps being removed and made anew.
constexpr int kLockAttempts = 8;

// The address of path; false when it does not fit.
bool addressOf(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// An entry of an open folder by a path that the system resolves through the
// descriptor to the folder itself, whatever has become of the folder's name.
// Unix sockets have no bind or connect relative to a folder descriptor, so
// their paths go this way.
std::string throughFolder(int folderFd, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(folderFd) + "/" + name;
}

// A stream connection is enough to tell: a listener answers, or refuses the
// type (a packet socket's EPROTOTYPE), or has a full backlog (EAGAIN); only a
// socket file that nobody listens on refuses the connection itself. Nothing is
// sent, so the listener sees no more than a client that changed its mind.
// The connection goes to reach; messages name path.
Probe probe(const std::string& reach, const std::string& path, std::string& error) {
    sockaddr_un address{};
    if (!addressOf(reach, address)) {
        error = "socket path too long: " + path;
        return Probe::Failed;
    }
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

std::function<void(const std::string&)>& staleSocketHook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

// Removes name from the folder only while it is the entry id (removeAside).
void removeIfStill(int folderFd, const std::string& name, const FileId& id) {
    removeAside(folderFd, name, [&](const std::string& at) {
        struct stat st {};
        return ::fstatat(folderFd, at.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && fileIdOf(st) == id;
    });
}

// claimSocketPath for name in an open folder; path names it in messages.
bool claimInFolder(int folderFd, const std::string& name, const std::string& path, std::string& error) {
    struct stat st {};
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        error = "stat " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        error = path + " exists and is not a socket; it is left alone";
        return false;
    }
    switch (probe(throughFolder(folderFd, name), path, error)) {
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
    if (staleSocketHook()) staleSocketHook()(path);
    struct stat now {};
    if (::fstatat(folderFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && fileIdOf(now) != fileIdOf(st)) {
        error = path + " changed while it was looked at; it is left alone";
        return false;
    }
    if (::unlinkat(folderFd, name.c_str(), 0) != 0 && errno != ENOENT) {
        error = "remove the stale socket " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Clears what a server killed as it removed its socket name and the lock
// file beside it (ListeningSocket::close) left aside in the folder: a socket
// nobody serves, as claimInFolder clears one at the path, and an empty lock
// file of this user's that nobody holds locked (a server that is removing it
// right now holds it). Anything else there stays. path names the socket.
void clearLeftAside(int folderFd, const std::string& name, const std::string& path) {
    const std::string socketAside = kAsidePrefix + name;
    const std::string shown = (std::filesystem::path(path).parent_path() / socketAside).string();
    struct stat st {};
    std::string ignored;
    if (::fstatat(folderFd, socketAside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
        claimInFolder(folderFd, socketAside, shown, ignored);
    const std::string lockAside = socketAside + kServingLockSuffix;
    const int fd = ::openat(folderFd, lockAside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size == 0 &&
        lockPlace(fd, folderFd, lockAside, shown + kServingLockSuffix, ignored) == PlaceLock::Held)
        ::unlinkat(folderFd, lockAside.c_str(), 0);
    ::close(fd);
}

// The folder path is in, and its name there.
std::pair<std::string, std::string> splitPath(const std::string& path) {
    const std::filesystem::path p(path);
    const std::string folder = p.parent_path().string();
    return {folder.empty() ? "." : folder, p.filename().string()};
}

} // namespace

void killPoint(const char* point) {
    static const std::string wanted = testhooks::value(testhooks::kSimKillAt);
    static int passed = 0;
    const size_t colon = wanted.find(':');
    if (colon == std::string::npos || wanted.compare(0, colon, point) != 0 ||
        ++passed != std::atoi(wanted.c_str() + colon + 1))
        return;
    ::kill(::getpid(), wanted.find(":stop", colon + 1) == std::string::npos ? SIGKILL : SIGSTOP);
}

void removeAside(int folderFd, const std::string& name, const std::function<bool(const std::string&)>& ours) {
    const std::string aside = kAsidePrefix + name;
    if (::renameat2(folderFd, name.c_str(), folderFd, aside.c_str(), RENAME_NOREPLACE) != 0) return;
    killPoint("aside");
    if (settleAside(folderFd, name, ours)) killPoint("removed");
}

bool settleAside(int folderFd, const std::string& name, const std::function<bool(const std::string&)>& ours) {
    const std::string aside = kAsidePrefix + name;
    struct stat st {};
    if (::fstatat(folderFd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && ours(aside) &&
        ::unlinkat(folderFd, aside.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0)
        return true;
    ::renameat2(folderFd, aside.c_str(), folderFd, name.c_str(), RENAME_NOREPLACE);
    return false;
}

PlaceLock lockPlace(int fd, int folderFd, const std::string& name, const std::string& place,
                    std::string& error) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? "another simulator serves at " + place
                                     : "lock " + place + ": " + std::strerror(errno);
        return PlaceLock::Refused;
    }
    struct stat held {};
    struct stat now {};
    if (::fstat(fd, &held) == 0 && ::fstatat(folderFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        fileIdOf(now) == fileIdOf(held))
        return PlaceLock::Held;
    return PlaceLock::Gone;
}

FileId fileIdOf(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool socketServed(const std::string& path) {
    std::string ignored;
    return probe(path, path, ignored) == Probe::Served;
}

bool claimSocketPath(const std::string& path, std::string& error) {
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        error = "socket path too long: " + path;
        return false;
    }
    const auto [folder, name] = splitPath(path);
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        if (errno == ENOENT) return true; // nothing there
        error = "stat " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool claimed = claimInFolder(folderFd, name, path, error);
    ::close(folderFd);
    return claimed;
}

void setStaleSocketHookForTesting(std::function<void(const std::string& path)> hook) {
    staleSocketHook() = std::move(hook);
}

ListeningSocket::~ListeningSocket() {
    close();
    if (folderFd_ >= 0) ::close(folderFd_);
}

bool ListeningSocket::listen(const std::string& path, int type, int folderFd, bool lockWhileServing,
                             const char* companionSuffix, std::string& error) {
    close();
    sockaddr_un address{};
    if (!addressOf(path, address)) {
        error = "socket path too long: " + path;
        return false;
    }
    const auto [folder, name] = splitPath(path);
    if (name.empty() || name == "." || name == "..") {
        error = "listen on " + path + ": " + std::strerror(EISDIR);
        return false;
    }
    if (folderFd >= 0 || folderFd_ < 0 || folderPath_ != folder) {
        const int held = folderFd >= 0 ? ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0)
                                       : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (held < 0) {
            error = "open " + folder + ": " + std::strerror(errno);
            return false;
        }
        if (folderFd_ >= 0) ::close(folderFd_);
        folderFd_ = held;
        folderPath_ = folder;
    }
    if (!addressOf(throughFolder(folderFd_, name), address)) {
        error = "socket name too long: " + path;
        return false;
    }
    name_ = name;
    // The stale socket is looked at and removed only under the lock: one that
    // a server started together with this one made meanwhile is never taken
    // for it.
    if (lockWhileServing && !holdServingLock(path, error)) return false;
    if (lockWhileServing) clearLeftAside(folderFd_, name, path);
    if (!claimInFolder(folderFd_, name, path, error)) {
        close();
        return false;
    }
    companion_ = companionSuffix ? name + companionSuffix : std::string();
    // The companion (a node's lock file) is made new, so that a file of
    // someone else's is never taken for it, nor opened: a FIFO would block.
    if (!companion_.empty()) {
        companionHeld_ = ::openat(folderFd_, companion_.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        struct stat st {};
        if (companionHeld_ < 0 || ::fstat(companionHeld_, &st) != 0) {
            error = errno == EEXIST ? path + companionSuffix + " exists; it is left alone"
                                    : "create " + path + companionSuffix + ": " + std::strerror(errno);
            close();
            return false;
        }
        companionId_ = fileIdOf(st);
    }
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const bool bound =
        fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // Nothing was at the name: what bind made there is the socket's. The
    // bound socket holds that file, so its identity goes to no other file
    // while it listens.
    struct stat st {};
    socketMade_ =
        bound && ::fstatat(folderFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode);
    socketId_ = fileIdOf(st);
    if (!socketMade_ || ::listen(fd_, kListenBacklog) != 0) {
        error = "listen on " + path + ": " + std::strerror(errno);
        close();
        return false;
    }
    return true;
}

// The lock file is made when it is missing and removed at close, so a server
// may find it made anew after it opened it (lockPlace); it is never written.
bool ListeningSocket::holdServingLock(const std::string& path, std::string& error) {
    const std::string name = name_ + kServingLockSuffix;
    const std::string shown = path + kServingLockSuffix;
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        // Not through a symbolic link, and without waiting for a FIFO's writer.
        const int fd =
            ::openat(folderFd_, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = "open " + shown + ": " + std::strerror(errno);
            return false;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size != 0) {
            ::close(fd);
            error = shown + " is no lock file of a simulator; it is left alone";
            return false;
        }
        switch (lockPlace(fd, folderFd_, name, path, error)) {
        case PlaceLock::Held:
            servingLock_ = fd;
            servingLockId_ = fileIdOf(st);
            return true;
        case PlaceLock::Refused:
            ::close(fd);
            return false;
        case PlaceLock::Gone:
            ::close(fd);
            break;
        }
    }
    error = shown + " keeps changing; it is left alone";
    return false;
}

void ListeningSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (socketMade_) removeIfStill(folderFd_, name_, socketId_);
    socketMade_ = false;
    if (companionHeld_ >= 0) {
        removeIfStill(folderFd_, companion_, companionId_);
        ::close(companionHeld_);
    }
    companionHeld_ = -1;
    // Removed while still locked: a server that opened it before and locks it
    // after finds it gone and opens the name again.
    if (servingLock_ >= 0) {
        removeIfStill(folderFd_, name_ + kServingLockSuffix, servingLockId_);
        ::close(servingLock_);
    }
    servingLock_ = -1;
}

} // namespace sim
