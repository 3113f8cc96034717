#include "platform/process_list.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// /proc/PID/cmdline is capped by the kernel only at the argument size limit; a
// command line longer than this is not one of ours anyway.
constexpr size_t kMaxCommandLineBytes = 1 << 20;

bool numericName(const char* name) {
    if (!*name) return false;
    for (const char* c = name; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    return true;
}

// The whole of a file opened relative to dirFd; false when it cannot be read.
bool readAllAt(int dirFd, const char* name, std::string& out) {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buffer[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
        if (out.size() > kMaxCommandLineBytes) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

// The file the exe link of a /proc folder names (stat follows the link).
bool executableOf(int dirFd, FileId& id) {
    struct stat st {};
    if (::fstatat(dirFd, "exe", &st, 0) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

} // namespace

std::vector<std::string> splitCommandLine(const std::string& cmdline) {
    std::vector<std::string> args;
    size_t begin = 0;
    while (begin < cmdline.size()) {
        size_t end = cmdline.find('\0', begin);
        if (end == std::string::npos) end = cmdline.size();
        args.push_back(cmdline.substr(begin, end - begin));
        begin = end + 1;
    }
    return args;
}

std::vector<ProgramProcess> listProgramProcesses(const std::string& procRoot, std::optional<uint32_t> owner) {
    std::vector<ProgramProcess> found;
    FileId ours;
    {
        const int self = ::open((procRoot + "/self").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (self < 0) return found;
        const bool known = executableOf(self, ours);
        ::close(self);
        if (!known) return found;
    }
    DIR* dir = ::opendir(procRoot.c_str());
    if (!dir) return found;
    const uid_t me = owner ? static_cast<uid_t>(*owner) : ::getuid();
    while (const dirent* entry = ::readdir(dir)) {
        if (!numericName(entry->d_name)) continue;
        const int procFd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (procFd < 0) continue;
        struct stat st {};
        std::string cmdline;
        FileId exe;
        // The command line first, then the executable: both through the same
        // folder descriptor, which stops working if the process is replaced.
        const bool match = ::fstat(procFd, &st) == 0 && st.st_uid == me && readAllAt(procFd, "cmdline", cmdline) &&
                           !cmdline.empty() && executableOf(procFd, exe) && exe == ours;
        ::close(procFd);
        if (!match) continue;
        ProgramProcess process;
        process.pid = static_cast<int32_t>(std::strtol(entry->d_name, nullptr, 10));
        process.arguments = splitCommandLine(cmdline);
        found.push_back(std::move(process));
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end(),
              [](const ProgramProcess& a, const ProgramProcess& b) { return a.pid < b.pid; });
    return found;
}

bool processRuns(int32_t pid) {
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}
