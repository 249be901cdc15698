// lines_rate.cpp - a host tty's speed as a rate in bit/s (termios2), for rates termios has no
// Bnnn constant for. Apart from lines_tty.cpp because the kernel's <asm/termbits.h> and the C
// library's <termios.h> define the same names.
#include <asm/termbits.h>
#include <cstdint>
#include <sys/ioctl.h>

namespace pc::lines {

bool set_tty_rate(int fd, std::uint32_t baud) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return false;
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ospeed = baud;
    t.c_ispeed = baud;
    return ::ioctl(fd, TCSETS2, &t) == 0;
}

std::uint32_t tty_rate(int fd) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return 0;
    return t.c_ospeed;
}

} // namespace pc::lines
