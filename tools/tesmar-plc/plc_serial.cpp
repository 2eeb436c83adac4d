// Serial line set-up with termios2, so that any baud rate can be asked for
// (the board's port 2 runs at 40 MHz / 688, about 58,140 baud, which is no
// standard rate). Kept apart: the kernel's termios2 header and the C
// library's termios.h do not mix.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "plc_link.h"

namespace tesmar::plc {

bool set_serial_line(int fd, unsigned baud, std::string &error) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) {
        // A kernel answers ENOTTY for what is no terminal; ENOSYS means the
        // call itself is missing (an emulator): plain termios then.
        if (errno == ENOSYS) return set_serial_line_standard(fd, baud, error);
        error = std::string("not a serial line: ") + std::strerror(errno);
        return false;
    }
    // Raw: no echo, no line editing, no translation, no signals; 8N1.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD);
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD << IBSHIFT);
    t.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS2, &t) != 0) {
        error = "cannot set " + std::to_string(baud) + " baud: " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace tesmar::plc
