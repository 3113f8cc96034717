#include "platform/atomic_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/error_log.h"
#include "platform/process_list.h"

namespace {

constexpr int kTempNameAttempts = 100;

// One test hook per kind of step (writing, reading).
template <typename Step> std::function<int(Step)>& testHook() {
    static std::function<int(Step)> hook;
    return hook;
}

// 0 to go on, or the errno value a test wants this step to fail with.
template <typename Step> int injected(Step step) {
    const auto& hook = testHook<Step>();
    return hook ? hook(step) : 0;
}

std::string failure(const char* operation, const std::string& path, int error) {
    return std::string(operation) + " " + path + ": " + std::strerror(error);
}

// Writes go to the file a symbolic link names, so a settings file kept
// elsewhere and linked into the home folder stays where it is.
std::string resolvedTarget(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) return resolved;
    return path; // a dangling link is replaced by the file
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Temporary files are named "." + target name + kTempInfix + PID + "-" + N.
constexpr const char* kTempInfix = ".tmp-";

// A new hidden file beside the target: O_EXCL makes the name ours alone, the
// umask applies to its permissions as to any new file.
int createTemp(const std::string& path, std::string& tempPath) {
    static std::atomic<unsigned> counter{0};
    const std::string stem =
        folderOf(path) + "/." + baseNameOf(path) + kTempInfix + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        tempPath = stem + std::to_string(counter.fetch_add(1));
        const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

bool writeAll(int fd, const char* data, size_t size, int& error) {
    size_t done = 0;
    while (done < size) {
        const size_t piece = std::min(size - done, kAtomicWriteChunkBytes);
        if ((error = injected(AtomicWriteStep::WriteChunk)) != 0) return false;
        size_t pieceDone = 0;
        while (pieceDone < piece) {
            const ssize_t n = ::write(fd, data + done + pieceDone, piece - pieceDone);
            if (n < 0) {
                if (errno == EINTR) continue;
                error = errno;
                return false;
            }
            pieceDone += static_cast<size_t>(n);
        }
        done += piece;
    }
    return true;
}

} // namespace

void setAtomicWriteHookForTesting(std::function<int(AtomicWriteStep)> hook) {
    testHook<AtomicWriteStep>() = std::move(hook);
}

void setFileReadHookForTesting(std::function<int(FileReadStep)> hook) {
    testHook<FileReadStep>() = std::move(hook);
}

namespace {

// Why a file was not read although it opened: the program's own files are small
// regular files, and anything else (a FIFO that never ends, a device, a file of
// hundreds of megabytes) must not hold up the start or fill the memory.
// A text file read whole that holds a NUL byte is no settings file of ours
// either (binary garbage): it is refused rather than read as lines without
// keys, and so never rewritten from the nothing it would give.
enum class Refusal { None, NotRegular, TooLarge, NotText };

std::string refusalText(Refusal refusal, size_t maxBytes) {
    switch (refusal) {
    case Refusal::NotRegular: return "not a regular file";
    case Refusal::NotText: return "not a text file";
    case Refusal::None:
    case Refusal::TooLarge: break;
    }
    return "larger than " + std::to_string(maxBytes >> 20) + " MiB";
}

struct ReadOutcome {
    bool opened = false;
    int error = 0;                   // errno value of a failed open or read; 0 when read to its end
    Refusal refused = Refusal::None; // opened, but not read
};

// Reads the whole file, of at most maxBytes, into text: of the open failing
// (opened false), of a read failing (text holds what came before it), or the
// reason it was refused.
ReadOutcome readInto(const std::string& path, std::string& text, size_t maxBytes = kMaxReadFileBytes) {
    ReadOutcome outcome;
    if (path.empty()) {
        outcome.error = ENOENT;
        return outcome;
    }
    int error = injected(FileReadStep::Open);
    // O_NONBLOCK: opening a FIFO waits for a writer without it.
    const int fd = error ? -1 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        outcome.error = error ? error : errno;
        return outcome;
    }
    outcome.opened = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        outcome.error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        outcome.refused = Refusal::NotRegular;
    } else if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        outcome.refused = Refusal::TooLarge;
    } else {
        text.reserve(static_cast<size_t>(st.st_size));
    }
    char buffer[8192];
    while (outcome.error == 0 && outcome.refused == Refusal::None) {
        if ((outcome.error = injected(FileReadStep::Read)) != 0) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
            // The file may have grown since fstat.
            if (text.size() > maxBytes) outcome.refused = Refusal::TooLarge;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) outcome.error = errno;
        break;
    }
    ::close(fd);
    if (outcome.refused != Refusal::None) text.clear();
    return outcome;
}

// The outcome of a text reader: what was read whole must be text.
ReadOutcome readTextInto(const std::string& path, std::string& text) {
    ReadOutcome outcome = readInto(path, text);
    if (outcome.opened && outcome.refused == Refusal::None && text.find('\0') != std::string::npos) {
        outcome.refused = Refusal::NotText;
        text.clear();
    }
    return outcome;
}

// Says once per file and run why it is ignored: the window-set file is read
// every second while the multi-instance panel shows, the base file every frame.
void reportRefusalOnce(const std::string& path, Refusal refusal, size_t maxBytes = kMaxReadFileBytes) {
    static std::mutex mutex;
    static std::set<std::string> reported;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!reported.insert(path).second) return;
    }
    logErrorLine(printableLine("Ignoring " + path + ": " + refusalText(refusal, maxBytes)));
}

// Whether the file holds exactly content, read whole.
bool sameContent(const std::string& path, const std::string& content) {
    std::string old;
    const ReadOutcome outcome = readInto(path, old);
    return outcome.opened && outcome.error == 0 && outcome.refused == Refusal::None && old == content;
}

} // namespace

std::optional<std::string> readFileText(const std::string& path) {
    std::string text;
    const ReadOutcome outcome = readTextInto(path, text);
    if (!outcome.opened) return std::nullopt;
    if (outcome.refused != Refusal::None) {
        reportRefusalOnce(path, outcome.refused);
        return std::nullopt;
    }
    if (outcome.error != 0) {
        // What follows the last line feed may be a cut-off line.
        const size_t lastLf = text.rfind('\n');
        text.resize(lastLf == std::string::npos ? 0 : lastLf + 1);
    }
    return text;
}

std::optional<std::string> readFileBytes(const std::string& path, size_t maxBytes) {
    std::string bytes;
    const ReadOutcome outcome = readInto(path, bytes, maxBytes);
    if (outcome.refused != Refusal::None) reportRefusalOnce(path, outcome.refused, maxBytes);
    if (!outcome.opened || outcome.error != 0 || outcome.refused != Refusal::None) return std::nullopt;
    return bytes;
}

FileReadResult readWholeFile(const std::string& path) {
    FileReadResult result;
    std::string text;
    const ReadOutcome outcome = readTextInto(path, text);
    if (outcome.opened && outcome.error == 0 && outcome.refused == Refusal::None) {
        result.text = std::move(text);
        return result;
    }
    const std::string name = path.empty() ? std::string("(no file name)") : path;
    if (outcome.refused != Refusal::None) {
        reportRefusalOnce(path, outcome.refused);
        result.error = "read " + name + ": " + refusalText(outcome.refused, kMaxReadFileBytes);
        return result;
    }
    result.missing = !outcome.opened && outcome.error == ENOENT;
    result.error = failure(outcome.opened ? "read" : "open", name, outcome.error);
    return result;
}

FileWriteResult writeFileAtomically(const std::string& path, const std::string& content) {
    FileWriteResult result;
    if (path.empty()) {
        result.error = "open (no file name): " + std::string(std::strerror(ENOENT));
        return result;
    }
    const std::string target = resolvedTarget(path);
    if (sameContent(target, content)) {
        result.ok = result.unchanged = true;
        return result;
    }

    std::string tempPath;
    int error = injected(AtomicWriteStep::CreateTemp);
    const int fd = error ? -1 : createTemp(target, tempPath);
    if (fd < 0) {
        result.error = failure("create temporary file for", target, error ? error : errno);
        return result;
    }
    const auto abandon = [&](const char* operation, int err, bool fdOpen) {
        if (fdOpen) ::close(fd);
        ::unlink(tempPath.c_str());
        result.error = failure(operation, target, err);
        return result;
    };

    // A replaced file keeps its permissions.
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0) (void)::fchmod(fd, old.st_mode & 07777);

    if (!writeAll(fd, content.data(), content.size(), error)) return abandon("write", error, true);
    if ((error = injected(AtomicWriteStep::Sync)) != 0 || (::fsync(fd) != 0 && (error = errno) != 0))
        return abandon("flush", error, true);
    if ((error = injected(AtomicWriteStep::Close)) != 0) return abandon("close", error, true);
    if (::close(fd) != 0) return abandon("close", errno, false);
    if ((error = injected(AtomicWriteStep::Rename)) != 0 ||
        (::rename(tempPath.c_str(), target.c_str()) != 0 && (error = errno) != 0))
        return abandon("rename", error, false);

    // The rename itself reaches the disk with the folder.
    if (injected(AtomicWriteStep::SyncFolder) == 0) {
        const int dir = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            (void)::fsync(dir);
            ::close(dir);
        }
    }
    result.ok = true;
    return result;
}

// [SECTION] Editing a file that other processes edit too

namespace {

// The wait of the innermost FileEditWaitScope of this thread: its deadline on
// the steady clock; no deadline without a scope.
constexpr int64_t kNoDeadline = INT64_MIN;
thread_local int64_t t_editWaitDeadlineNs = kNoDeadline;

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Said once per lock file and run: the edits go on without the lock.
void reportWritingWithoutLockOnce(const std::string& target, const std::string& error) {
    static std::mutex mutex;
    static std::set<std::string> reported;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!reported.insert(target).second) return;
    }
    logErrorLine(printableLine("Writing " + target + " without its lock: " + error));
}

} // namespace

FileEditWaitScope::FileEditWaitScope(int ms)
    : previousDeadlineNs_(t_editWaitDeadlineNs) {
    const int64_t deadlineNs = steadyNs() + int64_t{ms} * 1'000'000;
    if (previousDeadlineNs_ != kNoDeadline && previousDeadlineNs_ <= deadlineNs) return; // the outer one ends first
    t_editWaitDeadlineNs = deadlineNs;
}

FileEditWaitScope::~FileEditWaitScope() {
    t_editWaitDeadlineNs = previousDeadlineNs_;
}

FileEditLock::FileEditLock(const std::string& path) {
    if (path.empty()) {
        error_ = "open (no file name): " + std::string(std::strerror(ENOENT));
        return;
    }
    const std::string target = resolvedTarget(path);
    const std::string lockPath = target + ".lock";
    // O_NOFOLLOW: a link planted in its place is not followed to create or
    // lock some other file; O_NONBLOCK: a FIFO there does not hold the frame.
    const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        error_ = failure("open", lockPath, errno);
        reportWritingWithoutLockOnce(target, error_);
        return;
    }
    // flock has no time-out of its own: it is tried until the deadline, and no
    // sleep is asked to go past it.
    const int64_t startNs = steadyNs();
    const int64_t deadlineNs = t_editWaitDeadlineNs != kNoDeadline
                                   ? t_editWaitDeadlineNs
                                   : startNs + int64_t{kFileEditLockWaitMs} * 1'000'000;
    // What this try may wait, to the nearest millisecond: a scope's wait that
    // earlier tries have spent leaves less, or nothing.
    const int64_t mayWaitMs = std::max<int64_t>(0, (deadlineNs - startNs + 500'000) / 1'000'000);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            error_ = failure("lock", lockPath, errno);
            reportWritingWithoutLockOnce(target, error_);
            break;
        }
        const int64_t leftNs = deadlineNs - steadyNs();
        if (leftNs <= 0) {
            busy_ = true;
            error_ = "lock " + lockPath + ": still held by another process " +
                     (mayWaitMs > 0 ? "after " + std::to_string(mayWaitMs) + " ms"
                                    : std::string("(not waited for: the time to wait for locks was spent)"));
            break;
        }
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<int64_t>(leftNs, 1'000'000)));
    }
    ::close(fd);
}

FileEditLock::~FileEditLock() {
    if (fd_ >= 0) ::close(fd_); // closing the only descriptor releases the lock
}

// [SECTION] Left-overs of interrupted replacements

namespace {

// A number exactly as std::to_string writes one up to max: digits only, no
// leading zero but in "0" itself. Any other spelling is no name the writer made.
std::optional<unsigned long long> writtenNumber(const std::string& text, unsigned long long max) {
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0') ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (value > max) return std::nullopt;
    return value;
}

// The writer's process id and target name of a temporary file's name; false
// for any name not exactly of that form.
bool parseTempName(const std::string& name, std::string& target, pid_t& pid) {
    const size_t infix = name.rfind(kTempInfix);
    if (name.size() < 2 || name[0] != '.' || infix == std::string::npos || infix < 2) return false;
    const std::string numbers = name.substr(infix + std::strlen(kTempInfix));
    const size_t dash = numbers.find('-');
    if (dash == std::string::npos) return false;
    const auto pidValue = writtenNumber(numbers.substr(0, dash), INT_MAX);
    if (!pidValue || *pidValue == 0 || !writtenNumber(numbers.substr(dash + 1), UINT_MAX)) return false;
    pid = static_cast<pid_t>(*pidValue);
    target = name.substr(1, infix - 1);
    return true;
}

} // namespace

std::vector<std::string> removeAbandonedTempFiles(const std::string& folder,
                                                  const std::function<bool(const std::string& name)>& isOurs,
                                                  std::optional<uint32_t> owner) {
    std::vector<std::string> removed;
    const uid_t uid = owner ? static_cast<uid_t>(*owner) : ::geteuid();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return removed;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        std::string target;
        pid_t pid = 0;
        if (!parseTempName(name, target, pid) || !isOurs || !isOurs(target)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != uid || processRuns(pid))
            continue;
        if (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0) removed.push_back(name);
    }
    ::closedir(dir);
    return removed;
}
