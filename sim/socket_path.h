// The paths that simulators serve their sockets at. A path the user chose may
// hold what a killed simulator left behind, a socket another simulator still
// serves, or a file that is none of ours; only the first may go.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct stat;

namespace sim {

// A file's identity: one of the same name made later by someone else is not it.
struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};
FileId fileIdOf(const struct stat& st);

// Whether a program listens on the Unix socket at path (of any socket type).
bool socketServed(const std::string& path);

// How a simulator takes the place where it serves, so that of simulators
// started there together exactly one serves: it locks (flock, exclusive,
// without waiting) the file that stands for the place, open in fd, and holds
// the lock while it serves. The one that held it before may have removed that
// file at its end, while it held the lock, and another one may have made it
// anew since: the lock counts only while name in the folder folderFd (or
// AT_FDCWD) is still the file locked. Held, or Refused with error ("another
// simulator serves at " + place when another one holds it), or Gone: the
// place is to be opened again.
enum class PlaceLock { Held, Refused, Gone };
PlaceLock lockPlace(int fd, int folderFd, const std::string& name, const std::string& place,
                    std::string& error);

// The file beside a socket that a simulator holds locked while it serves
// there (lockPlace): the socket's name with this added.
constexpr const char* kServingLockSuffix = ".lock";

// An entry that the tool removes is first moved to this name beside it, with
// its own name after it, and checked there (removeAside).
constexpr const char* kAsidePrefix = ".mervane-sim-aside-";

// Removes name from the folder folderFd while it is what ours (given the name
// it is checked at) says is the tool's: it is moved aside first, replacing
// nothing, what moved is checked, and what is not the tool's goes back. So a
// file that someone puts at the name as it is removed stays. A folder goes
// only when empty. Nothing happens when the aside name is taken.
void removeAside(int folderFd, const std::string& name, const std::function<bool(const std::string&)>& ours);
// What stands aside of name (kAsidePrefix): removed while ours says it is the
// tool's (true), else put back at name, replacing nothing. removeAside ends
// with it, and a start clears with it what a kill left aside.
bool settleAside(int folderFd, const std::string& name, const std::function<bool(const std::string&)>& ours);

// Makes path ready for a new listening socket. Nothing may be there but a
// socket that nobody listens on any more, which is removed. Anything else, a
// file that is no socket (a symbolic link included) or a socket that another
// program serves, is left alone: false with error saying why.
bool claimSocketPath(const std::string& path, std::string& error);

// A listening Unix socket whose file is made and removed in a folder held
// open: whatever becomes of the folder's name while it serves (moved aside,
// replaced by a symbolic link), its files are removed where they were made,
// and only while they are still the ones made. Clients connect by the path.
class ListeningSocket {
  public:
    ListeningSocket() = default;
    ~ListeningSocket();
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    // Listens at path (type: SOCK_SEQPACKET or SOCK_STREAM; the socket is
    // close-on-exec and non-blocking) in the folder folderFd, which path
    // names (a duplicate is kept), or with -1 in the folder of path, opened
    // now or still held from the last listen there. A stale socket at path is
    // replaced (claimSocketPath). With lockWhileServing the socket is taken
    // as a simulator's place: the lock file beside it (kServingLockSuffix, an
    // empty file of this user's, made when missing) is held locked from
    // before the stale socket is looked at until close, so that of servers
    // started at path together one serves; the others are refused with
    // "another simulator serves at " + path; under that lock, what a server
    // killed at its close left aside (kAsidePrefix) of the socket and of the
    // lock file is cleared as a stale socket is: a socket that nobody serves
    // and an empty lock file of this user's that nobody holds locked, nothing
    // else. With a companion suffix, a new empty file path + suffix is made
    // beside the socket; anything already there refuses. False with error
    // saying why, and nothing left made.
    bool listen(const std::string& path, int type, int folderFd, bool lockWhileServing,
                const char* companionSuffix, std::string& error);
    int fd() const { return fd_; }
    // Stops listening and removes the socket file and its companion, each
    // only while it is the one made, then the lock file beside it, while it
    // is still the one locked, and lets go of the lock; each is moved aside
    // and checked there (removeAside). The folder stays held.
    void close();

  private:
    bool holdServingLock(const std::string& path, std::string& error);

    std::string name_;
    std::string companion_; // its name, or empty
    int folderFd_ = -1;
    std::string folderPath_;
    int fd_ = -1;
    bool socketMade_ = false;
    // The companion, held open while listening so that its identity goes to
    // no other file.
    int companionHeld_ = -1;
    FileId socketId_;
    FileId companionId_;
    // The lock file beside the socket, open and locked while serving.
    int servingLock_ = -1;
    FileId servingLockId_;
};

// [SECTION] Test hooks
// A step of building, clearing or removing a fake sysfs tree or a socket's
// files where a test may have the tool killed (testhooks::kSimKillAt,
// "POINT:N": the Nth time at POINT, counted over all points of that name), or
// stopped until it is continued ("POINT:N:stop").
void killPoint(const char* point);

// Called with the path when the socket there was found stale, before it is
// removed, on the thread that claims it. Tests only; an empty function
// removes the hook.
void setStaleSocketHookForTesting(std::function<void(const std::string& path)> hook);

} // namespace sim
