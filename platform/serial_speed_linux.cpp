// Speeds without a Bnnn constant go through termios2 and BOTHER. This file is
// on its own because <asm/termbits.h> redefines struct termios and clashes with
// <termios.h>, so it cannot include platform/serial_port.h; the declarations
// below repeat the two from that header.
#include <asm/termbits.h>
#include <cstdint>
#include <sys/ioctl.h>

bool setSerialSpeedCustom(int fd, int32_t baud);
int32_t serialSpeedOf(int fd);

bool setSerialSpeedCustom(int fd, int32_t baud) {
    if (baud <= 0) return false;
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) return false;
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = static_cast<speed_t>(baud);
    t.c_ospeed = static_cast<speed_t>(baud);
    return ::ioctl(fd, TCSETS2, &t) == 0;
}

int32_t serialSpeedOf(int fd) {
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) return -1;
    return static_cast<int32_t>(t.c_ospeed);
}
