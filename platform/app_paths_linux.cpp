/*
 * Resource and helper paths are both built from the link /proc/self/exe, cut at its last slash, so
 * an unreadable link makes every result empty.
 */
#include "platform/app_paths.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

std::string executablePath() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return {};
    // readlink writes no terminating NUL, so the length has to come from n.
    return std::string(buffer, static_cast<size_t>(n));
}

std::string appResourcesDir() {
    const std::string exe = executablePath();
    const size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return {};
    // /opt/x/bin/app gives /opt/x/bin/../share/mervane; the ".." stays in the returned path.
    const std::string dir = exe.substr(0, slash) + "/../share/mervane";
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return dir;
}

std::vector<std::string> helperProgramCandidates(const std::string& name) {
    const std::string exe = executablePath();
    const size_t slash = exe.rfind('/');
    // An empty executable path has no slash either, so that failure ends here too.
    if (slash == std::string::npos) return {};
    const std::string dir = exe.substr(0, slash);
    return {dir + "/" + name, dir + "/../libexec/mervane/" + name};
}
