// The paths that simulators serve their sockets at. A path the user chose may
// hold what a killed simulator left behind, a socket another simulator still
// serves, or a file that is none of ours; only the first may go.
#pragma once

#include <cstdint>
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
    // replaced (claimSocketPath). With a companion suffix, a new empty file
    // path + suffix is made beside it first; anything already there refuses.
    // False with error saying why, and nothing left made.
    bool listen(const std::string& path, int type, int folderFd, const char* companionSuffix,
                std::string& error);
    int fd() const { return fd_; }
    // Stops listening and removes the socket file and its companion, each
    // only while it is the one made. The folder stays held.
    void close();

  private:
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
};

} // namespace sim
