#include "platform/folder_dialog.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace {

// A dialog answers with one line; anything beyond this is not a folder.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

// Whether a program of that name is on PATH, as posix_spawnp would find it.
bool installed(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    const std::string dirs = path;
    for (size_t start = 0; start <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

} // namespace

FolderDialog::~FolderDialog() {
    // The window is going away: so does its dialog (the child is reaped with the other detached ones).
    if (child_.running()) child_.signal(SIGTERM);
}

bool FolderDialog::open(const std::string& title) {
    if (child_.running()) return false;
    const std::vector<std::vector<std::string>> programs = {
        {"zenity", "--file-selection", "--directory", "--title=" + title},
        {"kdialog", "--title", title, "--getexistingdirectory"},
    };
    SpawnOptions options;
    options.output = ChildOutput::Pipe;
    options.errors = ChildOutput::Discard; // toolkit warnings are not ours to show
    unavailable_ = true;
    error_.clear();
    for (const auto& argv : programs) {
        if (!installed(argv[0])) continue;
        unavailable_ = false;
        output_.clear();
        if (child_.start(argv, options, error_)) return true;
    }
    return false;
}

void FolderDialog::readOutput() {
    const int fd = child_.outputFd();
    if (fd < 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // nothing more now (EAGAIN) or the end
        if (output_.size() < kMaxAnswerBytes) output_.append(buffer, static_cast<size_t>(n));
    }
}

FolderDialog::Result FolderDialog::poll(std::string& folder) {
    if (!child_.running()) return Result::Waiting;
    readOutput();
    int exitCode = -1;
    if (!child_.poll(&exitCode)) return Result::Waiting;
    readOutput(); // what it wrote just before it ended
    // Both programs print the folder and a line feed, and exit with 0 only for a choice.
    std::string chosen = output_;
    if (!chosen.empty() && chosen.back() == '\n') chosen.pop_back();
    // A path that is empty or holds a line break cannot be a settings value: taken as no choice.
    if (exitCode != 0 || chosen.empty() || chosen.find_first_of("\r\n") != std::string::npos) return Result::Cancelled;
    folder = chosen;
    return Result::Chosen;
}
