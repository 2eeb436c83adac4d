// Fuzzing the communicator's receiver and interpreter with the byte stream
// the modem could send. Input: 8 bytes of silence mask (bit i: a receive
// time-out before data byte i, for the first 63; bit 63: give every frame
// in the stream its right checksum, so that mutations reach the
// interpreter instead of dying at the checksum), then the bytes.
//
// Checked on every input: no crash and no out-of-bounds access (address and
// undefined-behaviour sanitizers), registers written only inside the store's
// range with values it takes (the stand-ins trap otherwise), and every
// accepted data frame that carries its reply field answered by exactly one
// well-formed answer frame — counted by an independent decoder
// of the same stream.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "communicator_harness.h"

// The firmware's names, as the chip build renames them (C++ linkage).
void *comunicador(void);
void inicializaComunicador(void);
extern unsigned char msgBufferIT700[128];
extern unsigned char msgBuffer[128];

namespace {

const uint8_t *data;
size_t size, pos;
std::vector<uint8_t> fixed;
uint64_t silence;
bool silence_due;
std::jmp_buf done;
std::vector<uint8_t> sent;

// Data frames the receiver must answer, decoded independently.
size_t expected_answers(const uint8_t *d, size_t n, uint64_t mask) {
    size_t answers = 0;
    std::vector<uint8_t> f;
    size_t need = 0;
    for (size_t i = 0; i < n; ++i) {
        bool gap = i < 63 && ((mask >> i) & 1);
        if (gap) f.clear();                     // a time-out drops a partial frame
        uint8_t b = d[i];
        if (f.empty()) {
            if (b == 0xCA) f.push_back(b);
            continue;
        }
        if (f.size() >= 128) {                  // the 129th byte: thrown away
            f.clear();
            continue;
        }
        f.push_back(b);
        if (f.size() == 3) need = 4u + (f[1] | (f[2] << 8));
        if (f.size() >= 3 && f.size() == need) {
            uint8_t sum = 0;
            for (size_t k = 1; k + 1 < f.size(); ++k) sum = static_cast<uint8_t>(sum + f[k]);
            unsigned length = f[1] | (f[2] << 8);
            if (sum == f.back() && length >= 20 && f[4] == 0x68) ++answers;   // short messages too
            f.clear();
        }
    }
    return answers;
}

// Answer frames in what the firmware sent, each checked.
size_t answer_frames(const std::vector<uint8_t> &out) {
    size_t frames = 0, i = 0;
    while (i < out.size()) {
        if (out[i] != 0xCA || i + 17 > out.size()) std::abort();
        unsigned length = out[i + 1] | (out[i + 2] << 8);
        size_t total = length + 4;
        if (out[i + 4] != 0x60 || i + total > out.size()) std::abort();
        uint8_t sum = 0;
        for (size_t k = 1; k + 1 < total; ++k) sum = static_cast<uint8_t>(sum + out[i + k]);
        if (sum != out[i + total - 1]) std::abort();
        const uint8_t *msg = &out[i + 16];
        if (length != 13u + 6u + msg[5] || !(msg[0] & 0x80)) std::abort();
        ++frames;
        i += total;
    }
    return frames;
}

// Walks the stream as a receiver would and writes each frame's checksum.
void fix_checksums(std::vector<uint8_t> &d) {
    size_t i = 0;
    while (i < d.size()) {
        if (d[i] != 0xCA || i + 3 > d.size()) {
            ++i;
            continue;
        }
        size_t total = 4u + (d[i + 1] | (d[i + 2] << 8));
        if (total > 128 || i + total > d.size()) {
            ++i;
            continue;
        }
        uint8_t sum = 0;
        for (size_t k = 1; k + 1 < total; ++k) sum = static_cast<uint8_t>(sum + d[i + k]);
        d[i + total - 1] = sum;
        i += total;
    }
}

}  // namespace

extern "C" int harness_next(void) {
    if (pos >= size) std::longjmp(done, 1);
    if (!silence_due && pos < 63 && ((silence >> pos) & 1)) {
        silence_due = true;
        return -1;
    }
    silence_due = false;
    return data[pos++];
}

extern "C" void harness_sent(unsigned char byte) { sent.push_back(byte); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t n) {
    if (n < 8) return 0;
    std::memcpy(&silence, input, 8);
    fixed.assign(input + 8, input + n);
    if (silence >> 63) fix_checksums(fixed);
    data = fixed.data();
    size = fixed.size();
    pos = 0;
    silence_due = false;
    sent.clear();
    std::memset(msgBufferIT700, 0, sizeof msgBufferIT700);
    std::memset(msgBuffer, 0, sizeof msgBuffer);
    inicializaComunicador();
    if (setjmp(done) == 0) comunicador();
    if (answer_frames(sent) != expected_answers(data, size, silence)) std::abort();
    return 0;
}
