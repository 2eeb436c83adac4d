// Serial line set-up through the C library's termios, for systems that do
// not pass the kernel's termios2 calls on (qemu-user for MIPS answers them
// "Function not implemented"). termios sets only the standard rates; a
// pseudo-terminal carries bytes at no rate at all, so there any rate is
// taken as asked.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "plc_link.h"
#include "plc_raw_line.h"

namespace tesmar::plc {

namespace {

// Linux's pseudo-terminal ends that programs open by name (/dev/pts/N).
constexpr unsigned kFirstPtsMajor = 136, kLastPtsMajor = 143;

// The termios constant of a standard rate; B0 for any other.
speed_t standard_speed(unsigned baud) {
    static const struct {
        unsigned baud;
        speed_t speed;
    } rates[] = {
        {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
        {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
        {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
        {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto &r : rates)
        if (r.baud == baud) return r.speed;
    return B0;
}

}  // namespace

bool is_pseudo_terminal(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    unsigned m = major(st.st_rdev);
    return m >= kFirstPtsMajor && m <= kLastPtsMajor;
}

bool set_serial_line_standard(int fd, unsigned baud, std::string &error) {
    termios t {};
    if (tcgetattr(fd, &t) != 0) {
        error = std::string("not a serial line: ") + std::strerror(errno);
        return false;
    }
    make_raw_8n1(t);
    if (speed_t speed = standard_speed(baud); speed != B0) {
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
    } else if (!is_pseudo_terminal(fd)) {
        error = "cannot set " + std::to_string(baud) +
                " baud: this system sets only the standard rates (it does not pass termios2 on to the kernel)";
        return false;
    }
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        error = "cannot set " + std::to_string(baud) + " baud: " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace tesmar::plc
