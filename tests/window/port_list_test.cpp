/*
 * Checks how serial adapters are listed and how a typed path is matched to its listed name, using
 * made-up folders instead of the machine's own devices. Each test builds a DeviceTree, fills it
 * with nodes and aliases, and hands its two folder paths to listSerialPorts or
 * stableSerialPortPath. The last test joins the two functions: a path that the list returns must
 * come back unchanged when it is looked up.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/serial_port_list.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;

namespace {

// A device folder and a by-id folder in a temporary directory.
struct DeviceTree {
    DeviceTree() {
        // The process id keeps test programs running side by side apart, and the counter separates
        // trees within one process.
        root = fs::path(testenv::home()) / ("devtree-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(root / "dev");
        fs::create_directories(root / "by-id");
    }
    ~DeviceTree() {
        // With an error code, a failed removal is not thrown; an exception leaving a destructor
        // would end the test program.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // An empty regular file stands in for the device, so these tests need no hardware or special
    // rights.
    void node(const std::string& name) { std::ofstream(root / "dev" / name) << ""; }
    void alias(const std::string& name, const std::string& nodeName) {
        // The relative target is resolved from by-id, so ../dev/ttyUSB1 leads to this tree's own
        // node. The node need not exist, which the dangling alias test relies on.
        fs::create_symlink(fs::path("../dev") / nodeName, root / "by-id" / name);
    }
    std::string dev() const { return (root / "dev").string(); }
    std::string byId() const { return (root / "by-id").string(); }
    fs::path root;
    static inline int counter = 0;
};

TEST(SerialPortList, AdaptersUnderTheirStableNamesSorted) {
    DeviceTree t;
    for (const char* n : {"ttyUSB1", "ttyACM0", "ttyUSB0", "ttyS0", "tty1", "cu.usbserial", "null"}) t.node(n);
    t.alias("usb-FTDI_FT232R_A50285BI-if00-port0", "ttyUSB1");
    t.alias("usb-Silicon_Labs_CP2102_0001-if00-port0", "ttyUSB1"); // a second alias: the first in name order wins
    // ttyUSB1 appears only through its alias, and the last four names created above are left out.
    const std::vector<std::string> expected = {
        t.byId() + "/usb-FTDI_FT232R_A50285BI-if00-port0",
        t.dev() + "/ttyACM0",
        t.dev() + "/ttyUSB0",
    };
    EXPECT_EQ(listSerialPorts(t.dev(), t.byId()), expected);
}

TEST(SerialPortList, NoAdapterGivesThePlaceholders) {
    DeviceTree t;
    t.node("ttyS0");
    // ttyUSB0 comes before ttyACM0 here, the reverse of the sorted order expected for real
    // adapters.
    const std::vector<std::string> expected = {t.dev() + "/ttyUSB0", t.dev() + "/ttyACM0"};
    EXPECT_EQ(listSerialPorts(t.dev(), t.byId()), expected);
    // Folders that do not exist count as empty.
    const std::vector<std::string> missing = {"/nonexistent/ttyUSB0", "/nonexistent/ttyACM0"};
    EXPECT_EQ(listSerialPorts("/nonexistent", "/nonexistent/by-id"), missing);
}

TEST(SerialPortList, DanglingAliasIsIgnored) {
    DeviceTree t;
    t.node("ttyACM3");
    t.alias("usb-gone-if00", "ttyACM9");
    const std::vector<std::string> expected = {t.dev() + "/ttyACM3"};
    EXPECT_EQ(listSerialPorts(t.dev(), t.byId()), expected);
}

TEST(SerialPortList, TypedPathsMeetTheirStableAlias) {
    DeviceTree t;
    t.node("ttyUSB0");
    t.node("ttyUSB1");
    t.alias("usb-FTDI_FT232R_A50285BI-if00-port0", "ttyUSB0");
    t.alias("usb-Z_second_alias-if00-port0", "ttyUSB0");
    const std::string alias = t.byId() + "/usb-FTDI_FT232R_A50285BI-if00-port0";
    const std::pair<std::string, std::string> rows[] = {
        {t.dev() + "/ttyUSB0", alias},                             // the node: its first alias
        {t.byId() + "/usb-Z_second_alias-if00-port0", alias},      // another alias of it: the list's one
        {alias, alias},                                            // the alias itself
        {t.dev() + "/../dev/ttyUSB0", alias},                      // spelt another way
        {t.dev() + "/ttyUSB1", t.dev() + "/ttyUSB1"},              // no alias: unchanged
        {t.dev() + "/ttyUSB7", t.dev() + "/ttyUSB7"},              // leads nowhere: unchanged
        {"", ""},
    };
    for (const auto& [typed, listed] : rows) EXPECT_EQ(stableSerialPortPath(typed, t.byId()), listed) << typed;
    // Every listed port is its own stable name.
    for (const std::string& port : listSerialPorts(t.dev(), t.byId())) EXPECT_EQ(stableSerialPortPath(port, t.byId()), port);
}

} // namespace
