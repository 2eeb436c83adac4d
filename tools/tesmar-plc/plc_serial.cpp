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
#include "plc_raw_line.h"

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
    make_raw_8n1(t);
    // Any rate: both directions at `baud` exactly.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    if (ioctl(fd, TCSETS2, &t) != 0) {
        error = "cannot set " + std::to_string(baud) + " baud: " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace tesmar::plc
