/*
 * Drives the serial port functions on real descriptors and checks their results through the
 * kernel's own view of the line. In most tests a pseudo-terminal stands in for the device: the
 * test opens its path through the serial layer, then sends, reads or hangs up on the controlling
 * side. The opened descriptor is closed when its holder goes out of scope, which has to happen
 * before the same path can be locked again. The wait for unsent output uses a socket pair instead.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/fd_read.h"
#include "platform/fd_wait.h"
#include "platform/serial_port.h"
#include "tests/serial/output_capture.h"

namespace {

// A bare pseudo-terminal: the test holds the controlling side and plays the
// device; the serial layer opens the other side by its path.
class Pty {
  public:
    // A failed step returns early with path_ still empty, which a test can check. The line must be
    // unlocked before its other side can be opened.
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        // ptsname returns a static buffer that a later call may overwrite, so the name is copied
        // at once.
        path_ = ::ptsname(master_);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        // This extra descriptor keeps the line open after the port under test closes; without it,
        // reads on the controlling side would then fail with EIO. O_NOCTTY stops the terminal from
        // becoming the process's controlling one, where a hang-up would raise SIGHUP.
        keep_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        // No echo: what the test sends must not come back to it.
        termios t{};
        ::tcgetattr(keep_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(keep_, TCSANOW, &t);
    }
    int keep() const { return keep_; }
    ~Pty() {
        closeMaster();
        if (keep_ >= 0) ::close(keep_);
    }
    const std::string& path() const { return path_; }
    int master() const { return master_; }
    // A fatal assertion leaves only the function it is in, so a short write marks the test as
    // failed but the caller carries on.
    void send(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size())); }
    // A real unplug: the line hangs up once no one else keeps it.
    void hangUp() {
        if (keep_ >= 0) ::close(keep_);
        keep_ = -1;
        closeMaster();
    }

  private:
    // Both hangUp and the destructor come through here; the -1 makes the second call do nothing
    // instead of closing a number that may have been reused.
    void closeMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }
    int master_ = -1;
    int keep_ = -1;
    std::string path_;
};

// A constructor returns no value, so fd and error carry the outcome of the open. The destructor
// closes whatever fd holds, including -1 after a failed open, so a test that closes the port
// itself must set fd to -1.
struct OpenPort {
    int fd = -1;
    termios saved{};
    SerialPortError error;
    OpenPort(const std::string& path, int32_t baud) { fd = openSerialPortRaw(path, baud, &saved, &error); }
    ~OpenPort() { closeSerialPort(fd, nullptr); }
};

TEST(SerialPort, OpensRawLockedAndCloseOnExec) {
    Pty pty;
    ASSERT_FALSE(pty.path().empty());
    OpenPort port(pty.path(), 115200);
    ASSERT_GE(port.fd, 0) << port.error.message;

    termios t{};
    ASSERT_EQ(::tcgetattr(port.fd, &t), 0);
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    // Only the speed bits are masked out, so the rest must match exactly: a parity, second stop
    // bit or hardware flow control flag would fail here.
    EXPECT_EQ(t.c_cflag & ~static_cast<tcflag_t>(CBAUD | CBAUDEX), static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(::cfgetispeed(&t), static_cast<speed_t>(B115200));
    EXPECT_TRUE(::fcntl(port.fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(port.fd, F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(serialtest::canLockPort(pty.path()));
}

TEST(SerialPort, LockedPortFailsAndLeavesNothingOpen) {
    Pty pty;
    const int holder = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // A flock lock belongs to the open file description, so two opens of one path conflict even
    // within a single process.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    {
        OpenPort port(pty.path(), 115200);
        EXPECT_EQ(port.fd, -1);
        EXPECT_EQ(port.error.failure, SerialFailure::Locked);
        EXPECT_NE(port.error.message.find("flock " + pty.path() + ": "), std::string::npos) << port.error.message;
        EXPECT_NE(port.error.message.find(std::strerror(EWOULDBLOCK)), std::string::npos);
    }
    ::close(holder);
    // The holder is closed by now, so a lock still in force could only come from a descriptor
    // leaked by the failed open.
    EXPECT_TRUE(serialtest::canLockPort(pty.path()));
}

struct FailureCase {
    const char* name;
    std::string path; // empty: a fresh pseudo-terminal
    int32_t baud;
    SerialFailure failure;
    const char* messageStart;
};

TEST(SerialPort, FailuresNameTheOperationTheDeviceAndTheReason) {
    // Each case gets one step further: the first path does not exist, /dev/null opens but has no
    // terminal attributes, and the last is a real terminal refused for its speed.
    const FailureCase cases[] = {
        {"missing node", "/dev/mervane-no-such-port", 115200, SerialFailure::Open,
         "open /dev/mervane-no-such-port: No such file or directory"},
        {"not a terminal", "/dev/null", 115200, SerialFailure::GetAttributes, "tcgetattr /dev/null: "},
        {"4800 baud", "", 4800, SerialFailure::UnsupportedSpeed, "4800 baud on /dev/pts/"},
    };
    for (const auto& c : cases) {
        Pty pty;
        const std::string path = c.path.empty() ? pty.path() : c.path;
        OpenPort port(path, c.baud);
        EXPECT_EQ(port.fd, -1) << c.name;
        EXPECT_EQ(port.error.failure, c.failure) << c.name;
        // rfind with position 0 matches only at the start, so the terminal number or error text
        // that follows may vary.
        EXPECT_EQ(port.error.message.rfind(c.messageStart, 0), 0u) << c.name << ": " << port.error.message;
        if (c.path.empty()) {
            EXPECT_TRUE(serialtest::canLockPort(path)) << c.name;
        }
    }
}

TEST(SerialPort, EverySpeedOfTheTableAndACustomOne) {
    Pty pty;
    for (int32_t baud : {9600, 19200, 38400, 57600, 115200, 230400, 460800}) {
        OpenPort port(pty.path(), baud);
        ASSERT_GE(port.fd, 0) << baud << ": " << port.error.message;
        EXPECT_EQ(serialSpeedOf(port.fd), baud);
        EXPECT_TRUE(serialSpeedSupported(baud));
    }
    EXPECT_FALSE(serialSpeedSupported(4800));

    OpenPort port(pty.path(), 115200);
    ASSERT_GE(port.fd, 0);
    SerialPortError error;
    EXPECT_TRUE(setSerialSpeed(port.fd, 9600, pty.path(), &error)) << error.message;
    EXPECT_EQ(serialSpeedOf(port.fd), 9600);
    // A refused speed must leave the line unchanged: the 9600 set just before is read back
    // afterwards.
    EXPECT_FALSE(setSerialSpeed(port.fd, 4800, pty.path(), &error));
    EXPECT_EQ(error.failure, SerialFailure::UnsupportedSpeed);
    EXPECT_EQ(serialSpeedOf(port.fd), 9600);
    // The termios2 path sets speeds that have no constant.
    EXPECT_TRUE(setSerialSpeedCustom(port.fd, 250000));
    EXPECT_EQ(serialSpeedOf(port.fd), 250000);
}

TEST(SerialPort, InputBeforeTheOpenIsDiscardedAndReadsReportWhatHappened) {
    Pty pty;
    pty.send("stale bytes\n");
    ::usleep(20000);
    OpenPort port(pty.path(), 115200);
    ASSERT_GE(port.fd, 0);
    uint8_t buf[64];
    SerialReadResult r = readSerialPort(port.fd, buf, sizeof buf, 20);
    EXPECT_EQ(r.status, SerialReadStatus::Nothing);

    pty.send("1.5\n");
    r = readSerialPort(port.fd, buf, sizeof buf, 1000);
    ASSERT_EQ(r.status, SerialReadStatus::Data);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.count), "1.5\n");

    EXPECT_EQ(writeSerialPort(port.fd, "MEAS?\n", 6), 6);
    char echo[16] = {};
    ASSERT_TRUE(serialtest::waitFor([&] { return ::read(pty.master(), echo, sizeof echo) == 6; }));
    EXPECT_STREQ(echo, "MEAS?\n");

    pty.hangUp();
    r = readSerialPort(port.fd, buf, sizeof buf, 1000);
    EXPECT_EQ(r.status, SerialReadStatus::DeviceLost);
    EXPECT_NE(describeSerialRead(r, pty.path()).find("device lost"), std::string::npos);
}

TEST(SerialPort, ModemLinesOnAPortWithoutThemFailHarmlessly) {
    Pty pty;
    OpenPort port(pty.path(), 115200);
    ASSERT_GE(port.fd, 0);
    EXPECT_FALSE(setModemLinesDtrLowRtsHigh(port.fd));
    uint8_t buf[4];
    // The failed modem line call must not cost the port: a read still reports a quiet line, not a
    // lost device.
    EXPECT_EQ(readSerialPort(port.fd, buf, sizeof buf, 0).status, SerialReadStatus::Nothing);
}

TEST(SerialPort, ClosingRestoresTheSettingsFound) {
    Pty pty;
    // Settings belong to the terminal, not to a descriptor, so this one sees what the open and the
    // close change through another.
    const int check = pty.keep();
    termios before{};
    ASSERT_EQ(::tcgetattr(check, &before), 0);
    // Echo and line mode are flags a raw open clears, and 57600 differs from the 230400 used
    // below, so a missing restore would show.
    before.c_lflag |= ECHO | ICANON;
    ::cfsetospeed(&before, B57600);
    ASSERT_EQ(::tcsetattr(check, TCSANOW, &before), 0);
    termios saved{};
    SerialPortError error;
    const int fd = openSerialPortRaw(pty.path(), 230400, &saved, &error);
    ASSERT_GE(fd, 0);
    closeSerialPort(fd, &saved);
    termios after{};
    ASSERT_EQ(::tcgetattr(check, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(::cfgetospeed(&after), static_cast<speed_t>(B57600));
}

// An adapter that cannot send keeps its output queued, and close() would wait
// for it (30 s by default on a USB serial port). A pseudo-terminal whose other
// side reads nothing keeps the output the same way; closing drops it.
TEST(SerialPort, ClosingDiscardsOutputThatCouldNotBeSent) {
    Pty pty;
    OpenPort port(pty.path(), 115200);
    ASSERT_GE(port.fd, 0);
    const std::string block(1024, 'x');
    size_t written = 0;
    // The port is non-blocking and nobody reads the other side, so the loop ends once the queue
    // accepts no more.
    while (writeSerialPort(port.fd, block.data(), block.size()) > 0)
        written += block.size();
    ASSERT_GT(written, 8192u); // more than the other side's line buffer takes in
    closeSerialPort(port.fd, nullptr);
    port.fd = -1;
    size_t arrived = 0;
    char buf[4096];
    for (ssize_t n; (n = ::read(pty.master(), buf, sizeof buf)) > 0;)
        arrived += static_cast<size_t>(n);
    // Some bytes may already have crossed before the close, hence a bound rather than zero: of
    // 16384 written, fewer than 8192 may arrive.
    EXPECT_LT(arrived, written / 2) << "the queued output was sent after close";
}

// The wait for the output queue. On a pseudo-terminal the queue always reads as
// empty, so a socket pair plays the stuck port: its unread bytes count in the
// same TIOCOUTQ (SIOCOUTQ) query.
TEST(SerialPort, WaitingForOutputEndsAtItsDeadline) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const std::string frame(64, 'x');
    ASSERT_EQ(::write(pair[0], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(waitOutputSent(pair[0], 100));
    const int64_t waited = serialtest::msSince(start);
    EXPECT_GE(waited, 100);
    EXPECT_LT(waited, 1000);

    // The reader empties the queue after about 50 ms, far inside the 5000 ms limit, so success
    // means the wait noticed the queue drain.
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        char buf[64];
        EXPECT_EQ(::read(pair[1], buf, sizeof buf), static_cast<ssize_t>(sizeof buf));
    });
    EXPECT_TRUE(waitOutputSent(pair[0], 5000));
    reader.join();
    for (int fd : pair)
        ::close(fd);

    // A descriptor without an output queue has nothing to wait for.
    EXPECT_FALSE(waitOutputSent(-1, 5000));
}

TEST(SerialPort, ReadIntoNoRoomFailsAtOnceInsteadOfSpinning) {
    Pty pty;
    OpenPort port(pty.path(), 115200);
    ASSERT_GE(port.fd, 0);
    pty.send("pending\n");
    ASSERT_TRUE(serialtest::waitFor([&] { return waitReadable(port.fd, 0) == FdWait::Ready; }));
    uint8_t buf[1];
    errno = 0;
    // With input pending the descriptor stays ready while a zero-length read returns 0, so a loop
    // of waiting and reading would make no progress until its deadline.
    EXPECT_EQ(readWithin(port.fd, buf, 0, 1000), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(readWithin(port.fd, buf, sizeof buf, 1000), 1); // the data is still there
}

} // namespace
