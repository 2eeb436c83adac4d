// tesmar-plc: a network client of the Tesmar register protocol, talking to a
// board through its power-line modem (tesmar-sim --modem tcp:PORT).
//
//   tesmar-plc [--port N] [--host A] [--timeout T] [--hex] COMMAND ...
//     identify
//     read-bits START COUNT        write-bits START BIT...
//     read-words START COUNT       write-words START VALUE...
//     send HEX...                  (a raw application message)
//
// Exit status: 0 done, 1 the board answered with an error or did not answer,
// 2 wrong usage or no connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "plc_protocol.h"

using namespace tesmar::plc;

namespace {

[[noreturn]] void usage_error(const std::string &message) {
    std::fprintf(stderr, "tesmar-plc: %s\n", message.c_str());
    std::exit(2);
}

long parse_number(const std::string &text, long lo, long hi, const char *what) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end || errno || v < lo || v > hi)
        usage_error(std::string(what) + " '" + text + "' must be a number from " + std::to_string(lo) + " to " +
                    std::to_string(hi));
    return v;
}

int connect_to(const std::string &host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) usage_error("'" + host + "' is not an IPv4 address");
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        usage_error("cannot connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno) +
                    " (is tesmar-sim running with --modem tcp:" + std::to_string(port) + "?)");
    return fd;
}

bool read_exact(int fd, uint8_t *buf, size_t n, std::chrono::steady_clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"tesmar-plc: reads and writes a Tesmar board's registers through its power-line modem"};
    std::string host = "127.0.0.1";
    int port = 5020;
    double timeout_s = 5.0;
    bool hex = false;
    app.add_option("--host", host, "address of the modem bridge (default 127.0.0.1)");
    app.add_option("--port,-p", port, "TCP port of the modem bridge (default 5020)");
    app.add_option("--timeout,-t", timeout_s, "seconds to wait for the answer (default 5)");
    app.add_flag("--hex", hex, "print the request and answer bytes in hex");
    app.require_subcommand(1);

    std::vector<std::string> args;
    auto *identify = app.add_subcommand("identify", "ask the device for its identity");
    auto *read_bits = app.add_subcommand("read-bits", "read COUNT bit registers from START");
    auto *write_bits = app.add_subcommand("write-bits", "write bit registers from START: 0/1 values");
    auto *read_words = app.add_subcommand("read-words", "read COUNT word registers from START");
    auto *write_words = app.add_subcommand("write-words", "write word registers from START: values 0..65535");
    auto *send = app.add_subcommand("send", "send a raw application message given in hex");
    for (auto *sc : {read_bits, write_bits, read_words, write_words, send}) sc->add_option("args", args)->required();
    CLI11_PARSE(app, argc, argv);
    if (timeout_s <= 0) usage_error("--timeout must be positive");

    uint16_t tag = static_cast<uint16_t>(std::random_device{}());
    Bytes request;
    try {
        if (*identify) {
            request = identify_request(tag);
        } else if (*read_bits || *read_words) {
            if (args.size() != 2) usage_error("expected START COUNT");
            auto start = static_cast<uint8_t>(parse_number(args[0], 0, 255, "START"));
            auto count = static_cast<uint8_t>(parse_number(args[1], 0, 255, "COUNT"));
            request = *read_bits ? read_bits_request(start, count, tag) : read_words_request(start, count, tag);
        } else if (*write_bits) {
            if (args.size() < 2) usage_error("expected START and at least one bit");
            auto start = static_cast<uint8_t>(parse_number(args[0], 0, 255, "START"));
            std::vector<bool> bits;
            for (size_t i = 1; i < args.size(); ++i) bits.push_back(parse_number(args[i], 0, 1, "bit") != 0);
            if (bits.size() > 255) usage_error("at most 255 bits");
            request = write_bits_request(start, bits, tag);
        } else if (*write_words) {
            if (args.size() < 2) usage_error("expected START and at least one value");
            auto start = static_cast<uint8_t>(parse_number(args[0], 0, 255, "START"));
            std::vector<uint16_t> values;
            for (size_t i = 1; i < args.size(); ++i) values.push_back(static_cast<uint16_t>(parse_number(args[i], 0, 65535, "value")));
            if (values.size() > 120) usage_error("at most 120 words fit a message");
            request = write_words_request(start, values, tag);
        } else if (*send) {
            std::string joined;
            for (auto &a : args) joined += a + " ";
            request = from_hex(joined);
            if (request.empty() || request.size() > 101) usage_error("a message has 1 to 101 bytes");
        }
    } catch (const std::invalid_argument &e) {
        usage_error(e.what());
    }

    int fd = connect_to(host, port);
    uint8_t len[2] = {static_cast<uint8_t>(request.size() >> 8), static_cast<uint8_t>(request.size())};
    if (::write(fd, len, 2) != 2 || ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        usage_error("the modem bridge closed the connection");
    if (hex) std::printf("request: %s\n", to_hex(request).c_str());

    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    uint8_t hdr[2];
    Bytes answer;
    bool got = read_exact(fd, hdr, 2, std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline));
    if (got && hdr[0] == 0 && hdr[1] == 0) {
        // The bridge's notice instead of an answer: one byte says why.
        uint8_t why = 0;
        bool known = read_exact(fd, &why, 1, std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline));
        ::close(fd);
        if (known && why == 2) std::fprintf(stderr, "tesmar-plc: no answer: the board did not answer the request\n");
        else if (known && why == 1) std::fprintf(stderr, "tesmar-plc: the modem bridge refused the request: its queue is full\n");
        else std::fprintf(stderr, "tesmar-plc: the modem bridge gave no answer\n");
        return 1;
    }
    if (got) {
        answer.resize(static_cast<size_t>(hdr[0] << 8 | hdr[1]));
        got = read_exact(fd, answer.data(), answer.size(), std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline));
    }
    ::close(fd);
    if (!got) {
        std::fprintf(stderr, "tesmar-plc: no answer within %.1f s\n", timeout_s);
        return 1;
    }
    if (hex) std::printf("answer:  %s\n", to_hex(answer).c_str());
    if (*send) return (answer.size() > 0 && (answer[0] & 0x40)) ? 1 : 0;

    Answer a = parse_answer(answer, request);
    if (!a.ok) {
        std::fprintf(stderr, "tesmar-plc: device %u: %s\n", a.device, a.problem.c_str());
        return 1;
    }
    if (*identify) {
        std::printf("device %u: %s\n", a.device, a.identity.c_str());
    } else if (*read_bits) {
        for (size_t k = 0; k < a.bits.size(); ++k) std::printf("bit %3zu = %d\n", a.start + k, a.bits[k] ? 1 : 0);
    } else if (*read_words) {
        for (size_t k = 0; k < a.words.size(); ++k)
            std::printf("word %3zu = %5u (0x%04X)\n", a.start + k, a.words[k], a.words[k]);
    } else {
        std::printf("device %u: written\n", a.device);
    }
    return 0;
}
