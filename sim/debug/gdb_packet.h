// GDB's remote serial protocol, the packet layer: framing ($payload#cs),
// acknowledgements (+/-) and retransmission, the interrupt byte (0x03), and
// the escapes of binary data (0x7d, then the byte XOR 0x20). What a packet
// means is the server's business (gdb_server.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tesmar::sim::gdb {

// The largest packet payload taken or sent (advertised as PacketSize).
constexpr size_t kMaxPayload = 4096;

struct PacketEvent {
    enum Kind {
        kPacket,        // a whole packet with a good checksum: `payload`
        kInterrupt,     // the 0x03 byte outside a packet (Ctrl-C)
        kAck,           // '+'
        kNak,           // '-': the last packet sent must go again
        kBadChecksum,   // a whole packet whose checksum does not match: `payload`
        kOverlong,      // a packet longer than kMaxPayload (dropped up to its end)
    } kind;
    std::string payload;
};

// Splits a received byte stream into events; bytes between packets other
// than '+', '-' and 0x03 are ignored, as GDB's own stubs do.
class PacketReader {
public:
    void feed(const char *data, size_t size, std::vector<PacketEvent> *out);
    // Inside a packet whose end has not arrived.
    bool mid_packet() const { return state_ != kIdle; }

private:
    enum State { kIdle, kPayload, kChecksum1, kChecksum2 } state_ = kIdle;
    std::string payload_;
    bool overlong_ = false;
    int sum_digits_ = 0;
};

uint8_t checksum(const std::string &payload);
// "$payload#cs", with '$', '#', '}' and '*' in the payload escaped.
std::string frame(const std::string &payload);
// Undoes the escapes of binary data (X packets); false on a trailing 0x7d.
bool unescape_binary(const std::string &in, std::string *out);

std::string to_hex(const std::string &bytes);
// Even count of hex digits only.
bool from_hex(const std::string &text, std::string *bytes);
// A hex number of 1 to 8 digits.
bool parse_hex32(const std::string &text, uint32_t *value);
// The 32-bit value as 8 hex digits in the target's (little-endian) byte order.
std::string le_hex32(uint32_t value);

}  // namespace tesmar::sim::gdb
