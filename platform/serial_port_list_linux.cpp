/*
 * Pairs USB serial nodes, picked by name prefix, with the links that lead to them. Both public
 * functions build a fresh map from resolved node path to alias and look up the resolved form of
 * their own path in it, so a link and a node meet once realpath has followed both. Nothing is kept
 * between calls.
 */
#include "platform/serial_port_list.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <map>

namespace {

// Name prefixes of the nodes USB serial adapters get: usb-serial converters
// (FTDI, CP210x, CH34x, PL2303) and CDC-ACM devices.
constexpr const char* kPortPrefixes[] = {"ttyUSB", "ttyACM"};

// Names come in readdir's order, so callers sort where order matters.
std::vector<std::string> entryNames(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    return names;
}

// Empty when realpath fails, as on a dangling link.
std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return {};
    return buffer;
}

// The stable alias of each node that one leads to; the first alias in name order wins.
std::map<std::string, std::string> aliasesByNode(const std::string& byIdDir) {
    std::vector<std::string> aliases = entryNames(byIdDir);
    // emplace keeps an entry that is already there, so this sort is what makes the first alias
    // win.
    std::sort(aliases.begin(), aliases.end());
    std::map<std::string, std::string> aliasOfNode;
    for (const std::string& alias : aliases) {
        const std::string path = byIdDir + "/" + alias;
        const std::string node = resolved(path);
        if (!node.empty()) aliasOfNode.emplace(node, path);
    }
    return aliasOfNode;
}

} // namespace

std::string stableSerialPortPath(const std::string& path, const std::string& byIdDir) {
    const std::string node = resolved(path);
    if (node.empty()) return path;
    const std::map<std::string, std::string> aliasOfNode = aliasesByNode(byIdDir);
    const auto alias = aliasOfNode.find(node);
    return alias != aliasOfNode.end() ? alias->second : path;
}

std::vector<std::string> listSerialPorts(const std::string& deviceDir, const std::string& byIdDir) {
    const std::map<std::string, std::string> aliasOfNode = aliasesByNode(byIdDir);

    std::vector<std::string> ports;
    for (const std::string& name : entryNames(deviceDir)) {
        const bool isPort = std::any_of(std::begin(kPortPrefixes), std::end(kPortPrefixes),
                                        [&](const char* prefix) { return name.rfind(prefix, 0) == 0; });
        if (!isPort) continue;
        const std::string path = deviceDir + "/" + name;
        // A node that does not resolve gives an empty key, which the map never holds, so its plain
        // path is listed.
        const auto alias = aliasOfNode.find(resolved(path));
        ports.push_back(alias != aliasOfNode.end() ? alias->second : path);
    }
    std::sort(ports.begin(), ports.end());
    // unique drops only neighbours, so the sort comes first. Two entries that lead to one node
    // share its alias and would otherwise appear twice.
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    if (ports.empty()) ports = {deviceDir + "/ttyUSB0", deviceDir + "/ttyACM0"};
    return ports;
}
