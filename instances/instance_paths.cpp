#include "instances/instance_paths.h"

#include <cstdlib>

std::optional<std::string> homeDirectory() {
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    return std::string(home);
}

std::string ravletConfigPathForInstance(int32_t instance) {
    const auto home = homeDirectory();
    if (!home) return {};
    if (instance == 0) return *home + "/.ravlet.conf";
    return *home + "/.ravlet-" + std::to_string(instance) + ".conf";
}

std::string ravletInstanceConfigPath(int32_t instance) {
    return ravletConfigPathForInstance(instance);
}

std::string startupInstancesPath() {
    const auto home = homeDirectory();
    return home ? *home + "/.ravlet-startup-instances" : std::string();
}

std::string trimStr(std::string text) {
    size_t end = text.size();
    while (end > 0 &&
           (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n'))
        --end;
    size_t begin = 0;
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    return text.substr(begin, end - begin);
}
