#include "platform/folder_dialog.h"

#include <vector>

bool FolderDialog::open(const std::string& title) {
    if (child_.running()) return false;
    const std::vector<std::vector<std::string>> programs = {
        {"zenity", "--file-selection", "--directory", "--title=" + title},
        {"kdialog", "--title", title, "--getexistingdirectory"},
    };
    bool allMissing = true;
    for (const auto& argv : programs) {
        if (child_.start(argv)) {
            unavailable_ = false;
            opened_ = true;
            return true;
        }
        allMissing = allMissing && child_.notFound();
    }
    unavailable_ = allMissing;
    return false;
}

FolderDialog::Result FolderDialog::poll(std::string& folder) {
    if (!opened_ || !child_.poll()) return Result::Waiting;
    opened_ = false;
    // Both programs print the folder and a line feed, and exit with 0 only for a choice.
    std::string chosen = child_.output();
    if (!chosen.empty() && chosen.back() == '\n') chosen.pop_back();
    // A path that is empty or holds a line break cannot be a settings value: taken as no choice.
    if (child_.exitStatus() != 0 || chosen.empty() || chosen.find_first_of("\r\n") != std::string::npos)
        return Result::Cancelled;
    folder = chosen;
    return Result::Chosen;
}
