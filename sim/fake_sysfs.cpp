#include "sim/fake_sysfs.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/number_text.h"
#include "platform/hid_device.h"
#include "sim/socket_path.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

// A report descriptor that opens in the vendor page 0xFF00, or in the generic
// desktop page (as a keyboard or mouse function would).
std::string reportDescriptor(bool vendorPage) {
    static const unsigned char kVendor[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF,
                                            0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0xC0};
    static const unsigned char kDesktop[] = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0,
                                             0x29, 0xE7, 0x15, 0x00, 0x25, 0x01, 0x81, 0x02, 0xC0};
    return vendorPage ? std::string(reinterpret_cast<const char*>(kVendor), sizeof kVendor)
                      : std::string(reinterpret_cast<const char*>(kDesktop), sizeof kDesktop);
}

// Marks a tree as one that a simulator built, so that a simulator started
// at the same place later may clear it. Its first line is kTreeMarkHeader;
// then a kMadeFolderLine for the root and for each folder above it that was
// made for the tree, deepest first, each with its identity; each further line
// names one thing the simulator made, relative to the root, written as it is
// made, so that a killed simulator's mark lists all it made.
constexpr const char* kTreeMark = ".mervane-sim-tree";
constexpr const char* kTreeMarkHeader = "mervane-sim";
constexpr const char* kMadeFolderLine = "made-folder ";
constexpr size_t kMaxMarkBytes = 1 << 20;
// Simulators started at one place together: a place taken and let go again
// meanwhile is looked at anew, a few times.
constexpr int kTakeAttempts = 8;
// An errno of our own for a folder of another user's.
constexpr int kOtherUser = -1;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A descriptor that closes itself.
class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~OwnedFd() { reset(-1); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

FolderId idOf(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}
bool sameFolder(const FolderId& a, const FolderId& b) {
    return a.device == b.device && a.inode == b.inode;
}

// A folder below the root opened one name at a time, or where that stopped.
struct Opened {
    OwnedFd fd;
    std::string at; // relative to the root: the name that could not be entered
    int error = 0;  // its errno, or kOtherUser
};

// Opens relative below rootFd, entering no symbolic link and no folder of
// another user's; with made, missing folders are made and each one made is
// passed to it.
Opened openInTree(int rootFd, const fs::path& relative,
                  const std::function<void(const std::string&)>& made = nullptr) {
    Opened result;
    result.fd.reset(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    fs::path walked;
    for (const fs::path& part : relative) {
        walked /= part;
        const bool madeNow = made && ::mkdirat(result.fd.get(), part.c_str(), 0777) == 0;
        OwnedFd next(::openat(result.fd.get(), part.c_str(), kFolderFlags));
        struct stat st {};
        if (next.get() < 0 || ::fstat(next.get(), &st) != 0 || st.st_uid != ::geteuid()) {
            result.error = next.get() < 0 ? errno : kOtherUser;
            // O_DIRECTORY answers a link with ENOTDIR before O_NOFOLLOW can say ELOOP.
            if (result.error == ENOTDIR &&
                ::fstatat(result.fd.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                result.error = ELOOP;
            result.at = walked.string();
            result.fd.reset(-1);
            return result;
        }
        if (madeNow) made(walked.string());
        result.fd = std::move(next);
    }
    return result;
}

// Why a folder could not be entered, in one line.
std::string whyNot(const std::string& root, const Opened& opened) {
    const std::string path = root + "/" + opened.at;
    if (opened.error == kOtherUser) return path + " belongs to another user";
    if (opened.error == ELOOP) return path + " is a symbolic link";
    return "open " + path + ": " + std::strerror(opened.error);
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The names in a folder (an open descriptor of it); false when it cannot be read.
bool namesIn(int folderFd, std::vector<std::string>& names) {
    const int fd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    return true;
}

bool isLockFile(const std::string& name) {
    const std::string suffix = hid::kSocketLockSuffix;
    return name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A line of a mark names something in sys or dev of the tree, never the root
// or a way out of it.
bool isTreeEntry(const fs::path& relative) {
    if (relative.empty() || relative.is_absolute()) return false;
    const fs::path first = *relative.begin();
    if (first != "sys" && first != "dev") return false;
    for (const fs::path& part : relative)
        if (part.empty() || part == ".." || part == ".") return false;
    return true;
}

// What a mark holds.
struct Mark {
    std::vector<std::string> made;
    std::vector<FolderId> madeAbove;
};

// A mark read from its text; false when it is none. A last line that a kill
// cut short is left out.
bool parseMark(const std::string& text, Mark& mark) {
    size_t at = text.find('\n');
    if (at == std::string::npos || text.compare(0, at, kTreeMarkHeader) != 0) return false;
    const std::string madeFolder = kMadeFolderLine;
    for (size_t next; (next = text.find('\n', ++at)) != std::string::npos; at = next) {
        const std::string line = text.substr(at, next - at);
        FolderId id;
        if (line.compare(0, madeFolder.size(), madeFolder) == 0) {
            const char* end = line.data() + line.size();
            const auto [afterDevice, e1] = std::from_chars(line.data() + madeFolder.size(), end, id.device);
            const auto [afterInode, e2] = e1 == std::errc() && afterDevice != end
                                              ? std::from_chars(afterDevice + 1, end, id.inode)
                                              : std::from_chars_result{end, std::errc::invalid_argument};
            if (e2 == std::errc() && afterInode == end) mark.madeAbove.push_back(id);
        } else if (isTreeEntry(line)) {
            mark.made.push_back(line);
        }
    }
    return true;
}

std::string markText(const std::vector<FolderId>& madeAbove, const std::vector<std::string>& made) {
    std::string text = std::string(kTreeMarkHeader) + "\n";
    for (const FolderId& id : madeAbove)
        text += kMadeFolderLine + std::to_string(id.device) + " " + std::to_string(id.inode) + "\n";
    for (const std::string& m : made)
        text += m + "\n";
    return text;
}

bool writeAll(int fd, const std::string& content) {
    for (size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The text of the regular file name in folderFd, of this user's; false when
// it is none.
bool readOwnFile(int folderFd, const char* name, std::string& text) {
    OwnedFd fd(::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || text.size() > kMaxMarkBytes) return false;
        text.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// Removes what was made, newest first, each in its own folder entered without
// following a symbolic link; a folder goes only when it is empty, so whatever
// someone else put in it stays, and the folder with it.
void removeMade(int rootFd, const std::vector<std::string>& made) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        const fs::path path(*it);
        const Opened folder = openInTree(rootFd, path.parent_path());
        struct stat st {};
        if (folder.fd.get() < 0 ||
            ::fstatat(folder.fd.get(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        ::unlinkat(folder.fd.get(), path.filename().c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
    }
}

// The folder count levels above root, by name.
fs::path levelAbove(const fs::path& root, size_t count) {
    fs::path path = root;
    for (size_t i = 0; i < count; ++i)
        path = path.parent_path();
    return path;
}

// Of the folders listed as made for the tree (root first), those that are
// still the ones made: the same folder, of this user's, and every one below it
// made too.
std::vector<FolderId> stillMade(const fs::path& root, int rootFd, const std::vector<FolderId>& listed) {
    std::vector<FolderId> made;
    for (size_t level = 0; level < listed.size(); ++level) {
        struct stat st {};
        const fs::path path = levelAbove(root, level);
        const int got = level == 0                 ? ::fstat(rootFd, &st)
                        : path.has_relative_path() ? ::lstat(path.c_str(), &st)
                                                   : -1;
        if (got != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
            !sameFolder(idOf(st), listed[level]))
            break;
        made.push_back(listed[level]);
    }
    return made;
}

// Removes the folders made for the tree, root first, each only when it is
// still the one made and empty; one that stays keeps those above it.
void removeMadeFolders(const fs::path& root, const std::vector<FolderId>& made) {
    for (size_t level = 0; level < made.size(); ++level) {
        const fs::path path = levelAbove(root, level);
        if (!path.has_relative_path()) return;
        OwnedFd parent(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (parent.get() < 0 ||
            ::fstatat(parent.get(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode) || !sameFolder(idOf(st), made[level]) ||
            ::unlinkat(parent.get(), path.filename().c_str(), AT_REMOVEDIR) != 0)
            return;
    }
}

// Clears the tree that a killed simulator left at the held root and returns
// the folders that were made for it; false, with error and nothing touched,
// when the place holds anything else or cannot be cleared safely.
bool clearLeftTree(const std::string& root, int rootFd, std::vector<FolderId>& madeAbove,
                   std::string& error) {
    std::vector<std::string> names;
    if (!namesIn(rootFd, names)) {
        error = "read " + root + ": " + std::strerror(errno);
        return false;
    }
    if (names.empty()) return true;
    const std::string ownFiles =
        root + " holds files of its own; they are left alone (choose a new or empty folder)";
    const std::string leftAlone = root + " is left alone: ";
    for (const std::string& name : names) {
        if (name != "sys" && name != "dev") {
            error = ownFiles;
            return false;
        }
    }
    const Opened sys = openInTree(rootFd, "sys");
    if (sys.fd.get() < 0) {
        error = sys.error == ENOENT ? ownFiles : leftAlone + whyNot(root, sys);
        return false;
    }
    const bool hasDev = std::find(names.begin(), names.end(), "dev") != names.end();
    const Opened dev = hasDev ? openInTree(rootFd, "dev") : Opened{};
    if (hasDev && dev.fd.get() < 0) {
        error = leftAlone + whyNot(root, dev);
        return false;
    }
    std::string text;
    Mark mark;
    if (!readOwnFile(sys.fd.get(), kTreeMark, text) || !parseMark(text, mark) || mark.made.empty()) {
        error = ownFiles;
        return false;
    }
    for (const std::string& m : mark.made) {
        const Opened folder = openInTree(rootFd, fs::path(m).parent_path());
        if (folder.fd.get() < 0 && folder.error != ENOENT) {
            error = leftAlone + whyNot(root, folder);
            return false;
        }
    }
    std::vector<std::string> nodes;
    if (hasDev && !namesIn(dev.fd.get(), nodes)) {
        error = "read " + root + "/dev: " + std::strerror(errno);
        return false;
    }
    for (const std::string& node : nodes) {
        struct stat st {};
        if (::fstatat(dev.fd.get(), node.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(S_ISSOCK(st.st_mode) || (S_ISREG(st.st_mode) && isLockFile(node)))) {
            error = ownFiles;
            return false;
        }
        const std::string path = root + "/dev/" + node;
        if (S_ISSOCK(st.st_mode) && socketServed(path)) {
            error = "another simulator serves " + path;
            return false;
        }
    }
    // The nodes' sockets and lock files were their servers'; the rest is
    // what the mark lists.
    for (const std::string& node : nodes) {
        if (::unlinkat(dev.fd.get(), node.c_str(), 0) != 0 && errno != ENOENT) {
            error = "clear the old tree in " + root + ": remove dev/" + node + ": " + std::strerror(errno);
            return false;
        }
    }
    madeAbove = stillMade(root, rootFd, mark.madeAbove);
    removeMade(rootFd, mark.made);
    return true;
}

// The root of a tree at path taken for this simulator: open without
// following a symbolic link, of this user's, and exclusively locked (flock)
// until the descriptor closes, so that of simulators started at one place
// together exactly one serves there. Missing folders are made beside the
// nearest one there is, under a name of our own, locked, and moved into place
// whole: no other simulator ever finds the place made but not held, and each
// folder made (root first, in made) is known to be ours. False with error
// when it cannot be taken.
bool takeRoot(const fs::path& root, OwnedFd& held, std::vector<FolderId>& made, std::string& error) {
    for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
        fs::path base = root;
        std::vector<std::string> missing; // below base, the top first
        struct stat st {};
        while (::lstat(base.c_str(), &st) != 0 && errno == ENOENT && base.has_relative_path()) {
            missing.insert(missing.begin(), base.filename().string());
            base = base.parent_path();
        }
        if (base.empty()) base = ".";
        if (missing.empty()) {
            OwnedFd fd(::open(root.c_str(), kFolderFlags));
            if (fd.get() < 0) {
                if (errno == ENOENT) continue; // gone meanwhile
                error = errno == ELOOP || errno == ENOTDIR
                            ? root.string() + " exists and is not a folder; it is left alone"
                            : "open " + root.string() + ": " + std::strerror(errno);
                return false;
            }
            if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) {
                error = root.string() + " is left alone: it belongs to another user";
                return false;
            }
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
                error = errno == EWOULDBLOCK ? "another simulator serves at " + root.string()
                                             : "lock " + root.string() + ": " + std::strerror(errno);
                return false;
            }
            // The simulator that held it before may have removed it at its end.
            struct stat now {};
            if (::lstat(root.c_str(), &now) != 0 || !sameFolder(idOf(now), idOf(st))) continue;
            held = std::move(fd);
            made.clear();
            return true;
        }
        const std::string top = (base / missing.front()).string();
        OwnedFd baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (baseFd.get() < 0) {
            error = "open " + base.string() + ": " + std::strerror(errno);
            return false;
        }
        std::string staging;
        for (int n = 0; staging.empty(); ++n) {
            const std::string name = cFormat(".mervane-sim-%d-%d", static_cast<int>(::getpid()), n);
            if (::mkdirat(baseFd.get(), name.c_str(), 0777) == 0)
                staging = name;
            else if (errno != EEXIST || n > 100) {
                error = "create " + top + ": " + std::strerror(errno);
                return false;
            }
        }
        fs::path inside;
        for (size_t i = 1; i < missing.size(); ++i)
            inside /= missing[i];
        std::vector<std::string> madeInside;
        const Opened topFolder = openInTree(baseFd.get(), staging);
        Opened deepest = topFolder.fd.get() >= 0
                             ? openInTree(topFolder.fd.get(), inside,
                                          [&](const std::string& m) { madeInside.push_back(m); })
                             : Opened{};
        int failure = deepest.fd.get() < 0 ? (topFolder.fd.get() < 0 ? topFolder.error : deepest.error) : 0;
        if (!failure && ::flock(deepest.fd.get(), LOCK_EX | LOCK_NB) != 0) failure = errno;
        if (!failure && ::renameat2(baseFd.get(), staging.c_str(), baseFd.get(), missing.front().c_str(),
                                    RENAME_NOREPLACE) == 0) {
            made.clear();
            for (size_t level = 0; level < missing.size(); ++level) {
                const bool isTop = level + 1 == missing.size();
                const fs::path path = levelAbove(inside, level);
                if (isTop ? ::fstat(topFolder.fd.get(), &st) != 0
                          : ::fstatat(topFolder.fd.get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    break;
                made.push_back(idOf(st));
            }
            held = std::move(deepest.fd);
            return true;
        }
        if (!failure) failure = errno;
        // Someone else made it first, or it could not be made: ours goes again.
        for (auto it = madeInside.rbegin(); topFolder.fd.get() >= 0 && it != madeInside.rend(); ++it)
            ::unlinkat(topFolder.fd.get(), it->c_str(), AT_REMOVEDIR);
        ::unlinkat(baseFd.get(), staging.c_str(), AT_REMOVEDIR);
        if (failure != EEXIST && failure != ENOTEMPTY) {
            error = "create " + top + ": " + std::strerror(failure == kOtherUser ? EPERM : failure);
            return false;
        }
    }
    error = root.string() + " keeps changing; it is left alone";
    return false;
}

// The root as given, without a closing separator.
std::string withoutClosingSlash(std::string root) {
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

} // namespace

// The root open and locked, and the folders made for it (root first).
struct FakeSysfs::HeldRoot {
    OwnedFd fd;
    std::vector<FolderId> made;
};

FakeSysfs::FakeSysfs(std::string root)
    : FakeSysfs(withoutClosingSlash(root), [&] {
          HeldRoot held;
          std::string error;
          if (!takeRoot(fs::path(withoutClosingSlash(root)), held.fd, held.made, error))
              fail(error, root, EBUSY);
          return held;
      }()) {}

std::unique_ptr<FakeSysfs> FakeSysfs::takePlace(const std::string& place, std::string& error) {
    const std::string root = withoutClosingSlash(place);
    HeldRoot held;
    if (!takeRoot(fs::path(root), held.fd, held.made, error)) return nullptr;
    std::vector<FolderId> madeBefore;
    if (!clearLeftTree(root, held.fd.get(), madeBefore, error)) return nullptr;
    if (held.made.empty()) held.made = std::move(madeBefore);
    try {
        return std::unique_ptr<FakeSysfs>(new FakeSysfs(root, std::move(held)));
    } catch (const fs::filesystem_error& e) {
        error = e.what();
        return nullptr;
    }
}

FakeSysfs::FakeSysfs(std::string root, HeldRoot held)
    : root_(std::move(root)), rootFd_(held.fd.release()), madeAbove_(std::move(held.made)) {
    try {
        makeFolders("sys");
        // The mark lists what was made before it, itself, and from then on all
        // the rest as it is made. It is always ours, also when an earlier one was there.
        const std::string mark = std::string("sys/") + kTreeMark;
        const Opened sys = openInTree(rootFd_, "sys");
        OwnedFd markFd(sys.fd.get() < 0
                           ? -1
                           : ::openat(sys.fd.get(), kTreeMark,
                                      O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                                      0644));
        if (markFd.get() < 0) fail("create the mark", root_ + "/" + mark, sys.fd.get() < 0 ? ELOOP : errno);
        made_.push_back(mark);
        if (!writeAll(markFd.get(), markText(madeAbove_, made_)))
            fail("write the mark", root_ + "/" + mark, errno);
        markFd_ = markFd.release();
        makeFolders("sys/devices/usb1");
        makeFolders("sys/bus/usb/devices");
        makeFolders("sys/class/hidraw");
        makeFolders("dev");
    } catch (...) {
        removeAll();
        throw;
    }
}

FakeSysfs::~FakeSysfs() {
    removeAll();
}

void FakeSysfs::removeAll() {
    if (markFd_ >= 0) ::close(markFd_);
    markFd_ = -1;
    if (rootFd_ < 0) return;
    removeMade(rootFd_, made_);
    removeMadeFolders(root_, madeAbove_);
    ::close(rootFd_); // lets the place go
    rootFd_ = -1;
}

void FakeSysfs::makeFolders(const std::string& relative) {
    const Opened folder = openInTree(rootFd_, relative, [&](const std::string& m) { noteMade(m); });
    if (folder.fd.get() < 0)
        fail("create folder (" + whyNot(root_, folder) + ")", root_ + "/" + relative,
             folder.error == kOtherUser ? EPERM : folder.error);
}

void FakeSysfs::makeFile(const std::string& relative, const std::string& content) {
    const fs::path path(relative);
    const Opened folder = openInTree(rootFd_, path.parent_path());
    if (folder.fd.get() < 0)
        fail("create file (" + whyNot(root_, folder) + ")", root_ + "/" + relative,
             folder.error == kOtherUser ? EPERM : folder.error);
    constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
    OwnedFd fd(::openat(folder.fd.get(), path.filename().c_str(), kFlags | O_CREAT | O_EXCL, 0644));
    const bool existed = fd.get() < 0 && errno == EEXIST;
    if (existed) fd.reset(::openat(folder.fd.get(), path.filename().c_str(), kFlags | O_TRUNC));
    if (fd.get() < 0 || !writeAll(fd.get(), content)) fail("write file", root_ + "/" + relative, errno);
    if (!existed) noteMade(relative);
}

void FakeSysfs::makeLink(const std::string& target, const std::string& relative) {
    const fs::path path(relative);
    const Opened folder = openInTree(rootFd_, path.parent_path());
    if (folder.fd.get() < 0 || ::symlinkat(target.c_str(), folder.fd.get(), path.filename().c_str()) != 0)
        fail("create symbolic link", root_ + "/" + relative,
             folder.fd.get() >= 0         ? errno
             : folder.error == kOtherUser ? EPERM
                                          : folder.error);
    noteMade(relative);
}

bool FakeSysfs::existsInTree(const std::string& relative) const {
    const fs::path path(relative);
    const Opened folder = openInTree(rootFd_, path.parent_path());
    struct stat st {};
    return folder.fd.get() >= 0 &&
           ::fstatat(folder.fd.get(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void FakeSysfs::noteMade(const std::string& relative) {
    made_.push_back(relative);
    if (markFd_ >= 0) writeAll(markFd_, relative + "\n");
}

std::string FakeSysfs::addUsbDevice(const SimUsbDevice& device) {
    const std::string name = "1-" + std::to_string(nextPort_++);
    const std::string dir = "sys/devices/usb1/" + name;
    makeFolders(dir);
    makeFile(dir + "/idVendor", cFormat("%04x\n", device.vendorId));
    makeFile(dir + "/idProduct", cFormat("%04x\n", device.productId));
    if (*device.product) makeFile(dir + "/product", std::string(device.product) + "\n");
    makeLink("../../../devices/usb1/" + name, "sys/bus/usb/devices/" + name);
    return name;
}

std::string FakeSysfs::addHidFunction(const std::string& usbName, const SimUsbDevice& device,
                                      const SimHidFunction& function) {
    const std::string interfaceName = usbName + ":1." + std::to_string(function.interfaceNumber);
    const std::string hidName =
        cFormat("0003:%04X:%04X.%04X", device.vendorId, device.productId, nextHidSerial_++);
    const std::string hidraw = "hidraw" + std::to_string(nextHidraw_++);
    const std::string relative = "devices/usb1/" + usbName + "/" + interfaceName;
    const std::string interfaceDir = "sys/" + relative;
    const std::string hidDir = interfaceDir + "/" + hidName;
    makeFolders(hidDir + "/hidraw/" + hidraw);
    makeFile(interfaceDir + "/bInterfaceNumber", cFormat("%02x\n", function.interfaceNumber));
    if (!existsInTree("sys/bus/usb/devices/" + interfaceName))
        makeLink("../../../" + relative, "sys/bus/usb/devices/" + interfaceName);
    makeFile(hidDir + "/uevent",
             cFormat("DRIVER=hid-generic\nHID_ID=0003:%08X:%08X\n", device.vendorId, device.productId) +
                 "HID_NAME=" + std::string(device.product) + "\nHID_PHYS=usb-0000:00:14.0-1/input0\n");
    makeFile(hidDir + "/report_descriptor", reportDescriptor(function.vendorUsagePage));
    makeLink("../../../" + hidName, hidDir + "/hidraw/" + hidraw + "/device");
    makeLink("../../" + relative + "/" + hidName + "/hidraw/" + hidraw, "sys/class/hidraw/" + hidraw);
    hidraws_.push_back({usbName, hidraw});
    return devRoot() + "/" + hidraw;
}

std::string FakeSysfs::addHidDevice(const SimUsbDevice& device, const SimHidFunction& function) {
    return addHidFunction(addUsbDevice(device), device, function);
}

void FakeSysfs::removeUsbDevice(const std::string& usbName) {
    std::vector<std::string> entries; // its hidraw entries, its folder and its bus entries
    for (auto it = hidraws_.begin(); it != hidraws_.end();) {
        if (it->usbName != usbName) {
            ++it;
            continue;
        }
        entries.push_back("sys/class/hidraw/" + it->name);
        it = hidraws_.erase(it);
    }
    const std::string folder = "sys/devices/usb1/" + usbName;
    const std::string bus = "sys/bus/usb/devices/" + usbName;
    const auto belongs = [&](const std::string& m) {
        return m == folder || m.rfind(folder + "/", 0) == 0 || m == bus || m.rfind(bus + ":", 0) == 0 ||
               std::find(entries.begin(), entries.end(), m) != entries.end();
    };
    std::vector<std::string> gone;
    for (auto it = made_.begin(); it != made_.end();) {
        if (!belongs(*it)) {
            ++it;
            continue;
        }
        gone.push_back(*it);
        it = made_.erase(it);
    }
    removeMade(rootFd_, gone);
}

} // namespace sim
