/*
 * Builds the paths of the settings and window-set files from HOME, and recognises the same names
 * when leftover temporary files are removed, so a change to how a name is built has to be matched
 * in isSettingsFileName.
 */
#include "instances/instance_paths.h"

#include <cstdlib>

#include "platform/atomic_file.h"

namespace {
constexpr const char* kBaseFileName = ".ravlet.conf";
constexpr const char* kWindowSetFileName = ".ravlet-startup-instances";
} // namespace

std::optional<std::string> homeDirectory() {
    const char* home = std::getenv("HOME");
    // Checked first because a std::string must not be constructed from a null pointer.
    if (!home) return std::nullopt;
    return std::string(home);
}

std::string ravletConfigPathForInstance(int32_t instance) {
    const auto home = homeDirectory();
    if (!home) return {};
    if (instance == 0) return *home + "/" + kBaseFileName;
    return *home + "/.ravlet-" + std::to_string(instance) + ".conf";
}

std::string ravletInstanceConfigPath(int32_t instance) {
    return ravletConfigPathForInstance(instance);
}

std::string startupInstancesPath() {
    const auto home = homeDirectory();
    return home ? *home + "/" + kWindowSetFileName : std::string();
}

bool isSettingsFileName(const std::string& name) {
    const std::string prefix = ".ravlet-", suffix = ".conf";
    // The window-set name has the prefix but not the suffix, so it needs its own comparison. The
    // length test demands at least one character between the two: ".ravlet-.conf" (13 = 8 + 5) is
    // refused, ".ravlet-3.conf" (14) accepted.
    return name == kBaseFileName || name == kWindowSetFileName ||
           (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
            name.ends_with(suffix));
}

std::vector<std::string> removeAbandonedSettingsTempFiles() {
    const auto home = homeDirectory();
    if (!home) return {};
    // An empty HOME puts the files at the root, as every path above does.
    return removeAbandonedTempFiles(home->empty() ? "/" : *home, isSettingsFileName);
}

std::string trimStr(std::string text) {
    // The end is cut first: text of nothing but blanks brings end to 0, the second loop stops at
    // once and the result is empty.
    size_t end = text.size();
    while (end > 0 &&
           (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n'))
        --end;
    size_t begin = 0;
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    return text.substr(begin, end - begin);
}
