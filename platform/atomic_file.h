// Whole-file replacement for the settings and window-set files: the new content
// goes to a temporary file in the same folder, is flushed to the disk and then
// renamed over the old file, so a crash, a full disk or a kill at any moment
// leaves either the old file or the new one, never an empty or partial one.
// Content equal to what the file already holds is not written again. Reading
// these files is bounded: a small regular file or nothing.
//
// Any thread; each call is independent. Failures are values: the error text
// names the operation, the file and the system's own reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct FileWriteResult {
    bool ok = false;
    bool unchanged = false; // the file already held exactly this content; nothing was written
    std::string error;      // when !ok: e.g. "rename /h/.ravlet.conf: No space left on device"
};

// Replaces the file at path with content. An empty path names no file and fails.
// A path that is a symbolic link replaces the file it points to (the link stays).
// A new file gets the permissions the umask allows; a replaced one keeps its own.
FileWriteResult writeFileAtomically(const std::string& path, const std::string& content);

// [SECTION] Reading
// The program's own settings, profile, preference and window-set files are
// small: only a regular file of at most this size is read. Anything else (a
// FIFO, a device, a file grown to hundreds of megabytes) is refused at once,
// without waiting or reading it, and said so once per file and run, on standard
// error and in the error log ("Ignoring PATH: larger than 1 MiB", "... not a
// regular file").
constexpr size_t kMaxReadFileBytes = 1 << 20;

// The whole file as text; nullopt when it cannot be opened (also for an empty
// path) or is refused as above. A read error ends reading: what was read before
// it is returned, cut back to its last whole line.
std::optional<std::string> readFileText(const std::string& path);

// A file of another kind read under the same rule, with a limit of the
// caller's: the whole file as bytes, or nullopt when it cannot be opened or
// read to its end (also for an empty path), or is refused ("Ignoring PATH:
// larger than 64 MiB", once per file and run).
std::optional<std::string> readFileBytes(const std::string& path, size_t maxBytes);

// The whole file, or why it could not be had. A file that is not there (or an
// empty path) is `missing`: writing it creates it. Any other failure, a read
// error half way included, gives no text and the reason, so a caller that
// rewrites the file never mistakes an unreadable file for an empty one. A
// refused file is neither missing nor read: "read PATH: not a regular file".
struct FileReadResult {
    std::optional<std::string> text;
    bool missing = false;
    std::string error; // when !text: e.g. "read /h/.ravlet.conf: Input/output error"
};
FileReadResult readWholeFile(const std::string& path);

// [SECTION] Editing a file that other processes edit too
// Every window of the program is a process, and windows share settings files.
// An edit (read the file, change it, replace it) holds an exclusive advisory
// lock (flock) on a file beside it, its name + ".lock" (beside the file a
// symbolic link points to, as the replacement is), from before the read until
// after the rename: no edit works from a copy that another has just replaced.
// The lock file is never removed (a removed one would let two writers hold
// locks on two files). Taking the lock waits at most kFileEditLockWaitMs, so a
// window's frame is never held up for long: a lock that another process holds
// for longer is a write not done now (busy), which the caller keeps and tries
// again later. A lock that cannot be had for any other reason (a file system
// without locks, a lock file that cannot be made) is no reason to stop
// writing: the edit goes ahead without it, and that is said once per lock file
// and run. Any thread; released when it goes.
constexpr int kFileEditLockWaitMs = 50;

class FileEditLock {
  public:
    explicit FileEditLock(const std::string& path);
    ~FileEditLock();
    FileEditLock(const FileEditLock&) = delete;
    FileEditLock& operator=(const FileEditLock&) = delete;
    bool held() const { return fd_ >= 0; }
    // Another process held the lock for the whole wait: the edit must not be done now.
    bool busy() const { return busy_; }
    // When !held: e.g. "lock /h/.ravlet.conf.lock: still held by another process after 50 ms"
    // (the time this try waited), or, when a FileEditWaitScope's time was spent
    // before it, "... still held by another process (not waited for: the time
    // to wait for locks was spent)".
    const std::string& error() const { return error_; }

  private:
    int fd_ = -1;
    bool busy_ = false;
    std::string error_;
};

// While one lives, every FileEditLock taken on this thread waits, all of them
// together, at most ms from the scope's start; once that time is spent a lock
// is only tried, not waited for. The frame loop opens one per frame, so a
// frame with several writes is held up by at most one wait, however late the
// sleeps between tries wake; the exit opens a longer one. Scopes nest: an
// inner one never waits past the end of the one around it.
class FileEditWaitScope {
  public:
    explicit FileEditWaitScope(int ms);
    ~FileEditWaitScope();
    FileEditWaitScope(const FileEditWaitScope&) = delete;
    FileEditWaitScope& operator=(const FileEditWaitScope&) = delete;

  private:
    int64_t previousDeadlineNs_;
};

// [SECTION] Left-overs of interrupted replacements
// A writer killed between creating its temporary file and the rename leaves
// that file behind: "." + name + ".tmp-" + PID + "-" + N, beside the file it
// was to replace. This removes from folder exactly such files: the name of that
// form, its two numbers in decimal as the writer writes them (no sign, no
// leading zero), with a `name` that isOurs accepts, a regular file (a link is never
// followed) owned by owner (this user when not given), and a PID that no
// process carries now (any process of that number keeps the file: it may be
// the writer). Returns the names removed; what cannot be removed stays,
// silently. Any thread.
std::vector<std::string> removeAbandonedTempFiles(const std::string& folder,
                                                  const std::function<bool(const std::string& name)>& isOurs,
                                                  std::optional<uint32_t> owner = std::nullopt);

// [SECTION] Test hook
// The steps of one replacement, in order. WriteChunk comes once per piece of
// the content (pieces of kAtomicWriteChunkBytes), so a test can stop a writer
// half way through its content.
enum class AtomicWriteStep { CreateTemp, WriteChunk, Sync, Close, Rename, SyncFolder };
constexpr size_t kAtomicWriteChunkBytes = 4096;
// Called before each step; returning an errno value makes that step fail with
// it, 0 lets it run (a failed SyncFolder is not reported: the new content is
// already in place). Tests only; pass an empty function to remove the hook.
void setAtomicWriteHookForTesting(std::function<int(AtomicWriteStep)> hook);

// The same for reading (readFileText, readWholeFile): Open before the file is
// opened, Read before each read call.
enum class FileReadStep { Open, Read };
void setFileReadHookForTesting(std::function<int(FileReadStep)> hook);
