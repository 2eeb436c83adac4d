#include "plc_session.h"

#include <cstdarg>
#include <chrono>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

namespace tesmar::plc {

Bytes request_for(const PlannedRequest &p, uint16_t tag) {
    const uint8_t start = static_cast<uint8_t>(p.start), count = static_cast<uint8_t>(p.count);
    switch (p.kind) {
    case Reading::kIdentify: return identify_request(tag);
    case Reading::kBits: return read_bits_request(start, count, tag);
    case Reading::kWords: return read_words_request(start, count, tag);
    case Reading::kWriteBits: return write_bits_request(start, p.bits, tag);
    case Reading::kWriteWords: return write_words_request(start, p.words, tag);
    case Reading::kSend: return p.raw;
    }
    return {};
}

// Says what went wrong on standard error and keeps it for last().
void Client::report(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string line = text;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.rfind("no answer within", 0) != 0 || line.find("sending again") == std::string::npos) last_.error = line;
    std::fprintf(stderr, "tesmar-plc: %s\n", line.c_str());
}

Client::Client(Link &link, double timeout_s, int retries, bool hex, const volatile std::sig_atomic_t &stop)
    : link_(link),
      timeout_s_(timeout_s),
      retries_(retries),
      hex_(hex),
      stop_(stop),
      tag_(static_cast<uint16_t>(std::random_device{}())) {}

int Client::ask(const Bytes &request, Answer &answer, Bytes *raw) {
    const auto started = std::chrono::steady_clock::now();
    last_ = Last{};
    const int status = ask_once(request, answer, raw);
    last_.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return status;
}

int Client::ask_once(const Bytes &request, Answer &answer, Bytes *raw) {
    Exchange x;
    for (int attempt = 0; attempt <= retries_; ++attempt) {
        if (hex_) print_lines(stdout, {hex_request_line(request)});
        ++last_.sends;
        x = link_.exchange(request, timeout_s_);
        last_.board_latency_us = x.board_latency_us;
        last_.line_retries = x.line_retries;
        if (x.status != LinkStatus::kTimedOut || stopped()) break;
        if (attempt < retries_) report("no answer within %g s: sending again\n", timeout_s_);
    }
    if (stopped() && x.status != LinkStatus::kAnswered) return kInterrupted;
    if (x.status == LinkStatus::kGarbled) {
        report("bad answer: %s\n", x.detail.c_str());
        broken_ = true;
        return kBadAnswer;
    }
    if (x.status == LinkStatus::kClosed) {
        report("%s: %s\n", link_.describe().c_str(), x.detail.c_str());
        return kClosed;
    }
    if (x.status == LinkStatus::kRefused) {
        report("%s\n", x.detail.c_str());
        return kNoConnection;
    }
    if (x.status == LinkStatus::kTimedOut) {
        if (!x.detail.empty()) report("no answer: %s\n", x.detail.c_str());
        else
            report("no answer within %g s%s\n", timeout_s_,
                         retries_ ? (" (" + std::to_string(retries_ + 1) + " attempts)").c_str() : "");
        return kTimedOut;
    }
    if (hex_) print_lines(stdout, {hex_answer_line(x.answer)});
    if (raw) {
        *raw = x.answer;
        return x.answer.size() > 0 && (x.answer[0] & 0x40) ? kDeviceError : kOk;
    }
    answer = parse_answer(x.answer, request);
    if (answer.ok) return kOk;
    if (answer.device_error) {
        report("device %u answered error %u: %s\n", answer.device, answer.error,
                     answer.problem.c_str());
        return kDeviceError;
    }
    report("bad answer: %s (%s)\n", answer.problem.c_str(), to_hex(x.answer).c_str());
    return kBadAnswer;
}

int poll_once(Client &client, const std::vector<PlannedRequest> &plan, StampSource stamp, Reading &reading) {
    reading.kind = plan[0].kind;
    if (stamp == StampSource::kWall) reading.stamp = wall_stamp(std::chrono::system_clock::now());
    int status = kOk;
    for (const PlannedRequest &p : plan) {
        if (client.stopped()) return kInterrupted;
        Answer a;
        status = client.ask(request_for(p, client.next_tag()), a, p.kind == Reading::kSend ? &reading.raw : nullptr);
        if (status != kOk && !(p.kind == Reading::kSend && status == kDeviceError)) return status;
        reading.device = a.device;
        switch (p.kind) {
        case Reading::kIdentify: reading.identity = a.identity; break;
        case Reading::kBits:
            for (size_t k = 0; k < a.bits.size(); ++k) reading.values.push_back({p.start + k, a.bits[k] ? 1u : 0u});
            break;
        case Reading::kWords:
            for (size_t k = 0; k < a.words.size(); ++k) reading.values.push_back({p.start + k, a.words[k]});
            break;
        case Reading::kWriteBits: reading.written += static_cast<unsigned>(p.bits.size()); break;
        case Reading::kWriteWords: reading.written += static_cast<unsigned>(p.words.size()); break;
        case Reading::kSend: break;
        }
    }
    if (status == kOk && stamp == StampSource::kBoard) {
        if (client.stopped()) return kInterrupted;
        Answer t;
        status = client.ask(read_words_request(1, 3, client.next_tag()), t);
        if (status == kOk) reading.stamp = board_stamp(t.words[0], t.words[1], t.words[2]);
    }
    return status;
}

}  // namespace tesmar::plc
