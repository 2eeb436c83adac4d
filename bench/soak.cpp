// Soak: the delivered image for a long stretch of board time (24 h by
// default) as fast as the host allows, with typing on both ports, seeded
// random faults, watchdog resets and power cuts, the EEPROM in a file and
// the board set up for long runs as tesmar-sim sets it up. Prints bytes in
// and out, echoes missing inside and outside fault windows, resets and their
// causes, resident size along the way, and wall time.
//
//   tesmar-soak [--hours H] [--seed S]
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "board.h"

using namespace tesmar::sim;

namespace {

long resident_kib() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Typing on one port: a character every `every` of board time, the echo
// line the firmware answers with matched against what was typed.
class Typist {
public:
    Typist(Board &board, int port, Cycles every, uint64_t seed)
        : board_(board), port_(port), every_(every), rng_(seed) {
        chars_ = board.serial.far_end(port).observe_chars([this](const SerialEndpoint::Heard &h) { heard(h); });
    }
    // Types the next character if it is time; `in_fault`: the board is in a
    // fault window now (what is typed may go unanswered).
    void tick(Cycles now, bool in_fault) {
        if (now < next_) return;
        next_ = now + every_;
        char c = static_cast<char>('!' + rng_() % 94);
        board_.serial.far_end(port_).send(std::string(1, c), now);
        expected_.push_back(Typed{c, now, in_fault});
        ++typed_;
    }
    // Characters not echoed within `patience` are missing.
    void expire(Cycles now, Cycles patience, const std::function<bool(Cycles, Cycles)> &fault_between) {
        while (!expected_.empty() && expected_.front().at + patience < now) {
            const Typed &t = expected_.front();
            (t.in_fault || fault_between(t.at, t.at + patience) ? missing_in_fault_ : missing_)++;
            expected_.pop_front();
        }
    }
    uint64_t typed() const { return typed_; }
    uint64_t echoed() const { return echoed_; }
    uint64_t missing() const { return missing_; }
    uint64_t missing_in_fault() const { return missing_in_fault_; }

private:
    struct Typed {
        char c;
        Cycles at;
        bool in_fault;
    };
    void heard(const SerialEndpoint::Heard &h) {
        if (h.framing_error || h.parity_error) {
            line_.clear();
            return;
        }
        line_ += static_cast<char>(h.value);
        if (line_.size() > 200) line_.erase(0, line_.size() - 200);
        static const std::string kEcho = "Se acaba de recibir el caracter: ";
        if (line_.size() < 2 || line_.compare(line_.size() - 2, 2, "\n\r") != 0) return;
        size_t at = line_.rfind(kEcho);
        if (at != std::string::npos && at + kEcho.size() + 3 == line_.size()) {
            char c = line_[at + kEcho.size()];
            // Drop what was typed before it and never answered (counted when it expires).
            while (!expected_.empty() && expected_.front().c != c) {
                const Typed &t = expected_.front();
                (t.in_fault ? missing_in_fault_ : missing_)++;
                expected_.pop_front();
            }
            if (!expected_.empty()) {
                expected_.pop_front();
                ++echoed_;
            }
        }
        line_.clear();
    }
    Board &board_;
    int port_;
    Cycles every_, next_ = 0;
    std::mt19937_64 rng_;
    std::deque<Typed> expected_;
    std::string line_;
    uint64_t typed_ = 0, echoed_ = 0, missing_ = 0, missing_in_fault_ = 0;
    Subscription chars_;
};

struct Window {
    Cycles from, to;
    std::string what;
};

}  // namespace

int main(int argc, char **argv) {
    double hours = 24;
    uint64_t seed = 16;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--hours") && i + 1 < argc) hours = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
        else {
            std::fprintf(stderr, "usage: tesmar-soak [--hours H] [--seed S]\n");
            return 2;
        }
    }
    if (!(hours > 0)) {
        std::fprintf(stderr, "tesmar-soak: --hours must be positive\n");
        return 2;
    }
    const std::string folder = (std::filesystem::temp_directory_path() / ("tesmar-soak-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(folder);
    const std::string eeprom = folder + "/eeprom.bin";

    auto wall_start = std::chrono::steady_clock::now();
    Board board("delivered");
    board.keep_histories(false);
    std::string error;
    if (!board.i2c.eeprom().attach_file(eeprom, &error)) {
        std::fprintf(stderr, "tesmar-soak: %s\n", error.c_str());
        return 1;
    }
    board.i2c.eeprom().set_power_loss_seed(seed);
    Engine &e = board.engine;
    const Cycles second = e.from_ns(1'000'000'000);
    const Cycles end = static_cast<Cycles>(hours * 3600.0 * static_cast<double>(second));

    // Faults: one every 5 to 25 minutes of board time, drawn from the seed.
    std::mt19937_64 rng(seed);
    std::vector<Window> windows;
    const Cycles settle = 2 * second;   // start-up after a reset, before typing is answered again
    for (Cycles t = 5 * 60 * second; t < end; t += (5 + rng() % 21) * 60 * second) {
        Cycles at = t + rng() % (60 * second);
        switch (rng() % 4) {
        case 0: {
            Cycles off = e.from_ns(50'000'000 + rng() % 2'000'000'000);
            board.power_cut(at, off);
            windows.push_back({at, at + off + settle, "power cut"});
            break;
        }
        case 1: {
            // The root thread stops feeding the watchdog: a reset 8.192 s later.
            e.hang_thread("Main", at);
            windows.push_back({at, at + 9 * second + settle, "watchdog"});
            break;
        }
        case 2: {
            Cycles d = (1 + rng() % 10) * second;
            Rs485Bus &bus = board.serial.rs485;
            e.at(at, [&bus] { bus.set_echo_missing(true); });
            e.at(at + d, [&bus] { bus.set_echo_missing(false); });
            windows.push_back({at, at + d + settle, "rs485-no-echo"});
            break;
        }
        default: {
            Cycles d = (1 + rng() % 10) * second;
            I2cParts &i2c = board.i2c;
            e.at(at, [&i2c] { i2c.set_eeprom_absent(true); });
            e.at(at + d, [&i2c] { i2c.set_eeprom_absent(false); });
            windows.push_back({at, at + d + settle, "eeprom-absent"});
            break;
        }
        }
    }
    auto in_fault = [&windows](Cycles t) {
        for (const Window &w : windows)
            if (t >= w.from && t < w.to) return true;
        return false;
    };
    auto fault_between = [&windows](Cycles a, Cycles b) {
        for (const Window &w : windows)
            if (w.from < b && a < w.to) return true;
        return false;
    };

    // Console: a character every 250 ms; port 1: one every 500 ms (the echo
    // line takes 13 ms of the bus; the station never talks over it).
    Typist console(board, 2, e.from_ns(250'000'000), seed + 1);
    Typist station(board, 1, e.from_ns(500'000'000), seed + 2);

    board.power_on();
    e.run_until(second);
    const long rss_start = resident_kib();
    long rss_max = rss_start, rss_hour1 = -1;
    const Cycles step = e.from_ns(50'000'000);
    const Cycles patience = second;
    Cycles next_report = 3600 * second;
    while (e.now() < end) {
        const Cycles now = e.now();
        const bool fault = in_fault(now);
        console.tick(now, fault);
        station.tick(now, fault);
        e.run_until(std::min(end, now + step));
        console.expire(e.now(), patience, fault_between);
        station.expire(e.now(), patience, fault_between);
        if (e.now() >= next_report) {
            long rss = resident_kib();
            rss_max = std::max(rss_max, rss);
            if (rss_hour1 < 0) rss_hour1 = rss;
            double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
            std::fprintf(stderr, "  %5.1f h of board time, %7.1f s wall, resident %ld KiB\n",
                         e.to_seconds(e.now()) / 3600, wall, rss);
            next_report += 3600 * second;
        }
    }
    const long rss_end = resident_kib();
    rss_max = std::max(rss_max, rss_end);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

    std::map<std::string, int> causes;
    for (const std::string &c : e.reset_causes()) ++causes[c];
    std::map<std::string, int> faults;
    for (const Window &w : windows) ++faults[w.what];

    std::printf("soak: %.1f h of board time in %.1f s wall (%.0f x real time), seed %" PRIu64 "\n",
                e.to_seconds(e.now()) / 3600, wall, wall > 0 ? e.to_seconds(e.now()) / wall : 0.0, seed);
    for (int p = 1; p <= 2; ++p) {
        SerialEndpoint &far = board.serial.far_end(p);
        std::printf("port %d: %" PRIu64 " bytes to the board, %" PRIu64 " bytes from the board\n", p, far.sent_count(),
                    far.heard_count());
    }
    const Typist *typists[2] = {&station, &console};
    for (int p = 1; p <= 2; ++p) {
        const Typist &t = *typists[p - 1];
        std::printf("port %d echoes: %" PRIu64 " typed, %" PRIu64 " echoed, %" PRIu64 " missing outside fault windows, %" PRIu64
                    " missing in fault windows\n",
                    p, t.typed(), t.echoed(), t.missing(), t.missing_in_fault());
    }
    std::printf("faults:");
    for (auto &[what, n] : faults) std::printf(" %s %d", what.c_str(), n);
    std::printf("\nboots %u: power-on", e.boots());
    for (auto &[cause, n] : causes) std::printf(", %s %d", cause.c_str(), n);
    std::printf("\nEEPROM write cycles %u, start-up count %u\n", board.i2c.eeprom().write_cycles(),
                unsigned{board.i2c.eeprom().at(0)} << 8 | board.i2c.eeprom().at(1));
    std::printf("resident size: %ld KiB after 1 s of board time, %ld KiB after 1 h, %ld KiB at the end, %ld KiB at most\n",
                rss_start, rss_hour1, rss_end, rss_max);
    std::filesystem::remove_all(folder);
    return 0;
}
