// What a raw 8N1 line is, for either record of a line's settings: the C
// library's `termios` or the kernel's `termios2`. The two headers that define
// them cannot be included together, so each file includes its own before this
// one; the flag names and values are the same in both.
#pragma once

namespace tesmar::plc {

// No echo, no line editing, no translation, no signals, no flow control; eight
// data bits, no parity, one stop bit, receiver on, modem lines ignored; a read
// returns at once with what has arrived. The rate is left to the caller.
template <class LineSettings>
void make_raw_8n1(LineSettings &t) {
    using Flags = decltype(t.c_cflag);
    t.c_iflag &= ~static_cast<Flags>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~static_cast<Flags>(OPOST);
    t.c_lflag &= ~static_cast<Flags>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<Flags>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

}  // namespace tesmar::plc
