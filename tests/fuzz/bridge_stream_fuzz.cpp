// Fuzzing the modem bridge's client stream and the modem model behind it.
// Input: byte 0 sets the size of the pieces the stream arrives in (as TCP
// may cut it anywhere), byte 1 how the board stand-in answers; the rest is
// what a client writes to the bridge.
//
// The stream is split into requests exactly as the bridge does
// (bridge_stream::front_of_requests), each request goes to the modem model,
// and the board stand-in answers every data frame the model sends: with a
// correct answer frame, or (when byte 1 asks for it) with one byte of it
// changed, late, or not at all. In virtual time.
//
// Checked on every input: no crash and no out-of-bounds access (address and
// undefined-behaviour sanitizers); a refused length ends the stream; each
// request is answered at most once; with correct answer frames every
// request is answered, in order, with the answer to its own message, and
// the model counts no violation; a changed byte is one violation, never an
// answer; an answer after the modem gave up is neither.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "devices/plc_modem.h"
#include "protocol/host_frame.h"
#include "protocol/bridge_stream.h"

using tesmar::sim::Bytes;
using tesmar::sim::PlcModem;
namespace host_frame = tesmar::host_frame;
namespace bridge_stream = tesmar::bridge_stream;

namespace {

struct World {
    std::multimap<uint64_t, std::function<void()>> timers;
    uint64_t now = 0;
    std::vector<Bytes> to_board;
    PlcModem modem{PlcModem::Hooks{[this](const Bytes &f) { to_board.push_back(f); },
                                   [this](uint64_t d, std::function<void()> fn) { timers.emplace(now + d, std::move(fn)); },
                                   nullptr, [this] { return now; }}};
    void run_until(uint64_t t) {
        while (!timers.empty() && timers.begin()->first <= t) {
            now = timers.begin()->first;
            auto fn = std::move(timers.begin()->second);
            timers.erase(timers.begin());
            fn();
        }
        now = t;
    }
};

// The answer frame a board would send for `message` (echoed with the
// response flag) on the data frame `data`.
Bytes answer_for(const Bytes &data) {
    host_frame::DataFrame d = host_frame::decode_data(data);
    Bytes message = d.message;
    message.resize(6, 0);
    message[0] = static_cast<uint8_t>(message[0] | 0x80);
    message[5] = 0;
    return host_frame::answer_frame(d.reply, message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t n) {
    if (n < 2) return 0;
    size_t piece = input[0] ? input[0] : 256;
    uint8_t mode = input[1];
    const uint8_t *stream = input + 2;
    size_t size = n - 2;

    World w;
    // Answers as the clients get them, and the messages sent, in order.
    std::vector<Bytes> sent_messages, answers;
    Bytes in;
    bool refused = false;
    using Front = bridge_stream::RequestFront;
    for (size_t at = 0; at < size && !refused; at += piece) {
        in.insert(in.end(), stream + at, stream + at + std::min(piece, size - at));
        for (Front f; (f = bridge_stream::front_of_requests(in)).kind != Front::kIncomplete;) {
            if (f.kind == Front::kRefused) {
                if (f.length != 0 && f.length <= bridge_stream::kMaxRequest) std::abort();
                refused = true;
                break;
            }
            if (f.length == 0 || f.length > bridge_stream::kMaxRequest || in.size() < f.header + f.length) std::abort();
            if (f.header != (f.addressed ? bridge_stream::kAddressedRequestHeader : bridge_stream::kPrefixSize)) std::abort();
            const long header = static_cast<long>(f.header);
            Bytes message(in.begin() + header, in.begin() + header + static_cast<long>(f.length));
            in.erase(in.begin(), in.begin() + header + static_cast<long>(f.length));
            sent_messages.push_back(message);
            w.modem.submit(message, [&answers](const Bytes &a) { answers.push_back(a); });
        }
    }

    // The board stand-in: answers each data frame as `mode` says.
    bool correct = (mode & 0x03) == 0;
    size_t served = 0, corrupted = 0;
    for (int step = 0; step < 4000 && served < w.to_board.size() + 1; ++step) {
        if (served < w.to_board.size()) {
            Bytes data = w.to_board[served++];
            if (host_frame::decode_data(data).error != host_frame::Error::kNone) continue;   // reports
            Bytes answer = answer_for(data);
            switch (mode & 0x03) {
            case 0: break;
            case 1:   // one byte of the frame's fixed part or its message changed
                answer[3 + (mode >> 2) % (answer.size() - 4)] ^= static_cast<uint8_t>(1 + (mode >> 5));
                ++corrupted;
                break;
            case 2:   // silent board: the modem gives up
                continue;
            case 3:   // late: after the modem gave up
                w.run_until(w.now + w.modem.give_up_ns + 1);
                break;
            }
            for (uint8_t b : answer) {
                w.run_until(w.now + w.modem.byte_ns);
                w.modem.from_board(b);
            }
        }
        if (served >= w.to_board.size()) {
            if (w.timers.empty()) break;
            w.run_until(w.timers.begin()->first);
        }
    }

    if (answers.size() > sent_messages.size()) std::abort();
    if (correct) {
        if (w.modem.violations != 0) std::abort();
        if (answers.size() != sent_messages.size()) std::abort();
        for (size_t i = 0; i < answers.size(); ++i) {
            const Bytes &m = sent_messages[i];
            if (answers[i].size() != 6 || answers[i][0] != (m[0] | 0x80)) std::abort();
            for (size_t k = 1; k < 5 && k < m.size(); ++k)
                if (answers[i][k] != m[k]) std::abort();
        }
    }
    // A changed byte fails the checksum: one violation per frame, no answer.
    if ((mode & 0x03) == 1 && (w.modem.violations != corrupted || !answers.empty())) std::abort();
    // A silent or late board: nothing answered, nothing malformed.
    if ((mode & 0x03) >= 2 && (w.modem.violations != 0 || !answers.empty())) std::abort();
    return 0;
}
