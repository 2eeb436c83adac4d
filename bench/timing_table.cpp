// The same scripted run on both back ends, native and instruction-set, with
// the timings that matter side by side (a Markdown table) and how far the
// native build, with its hook costs calibrated from the instruction-set run
// (CpuCosts), lands from the chip image:
//
//   heartbeat LED (RB3) and maneuver LED (RB4) periods
//   echo latency on each port: the board's UART receiving the byte (the
//     stop-bit sample, "rx" in the event log) to the board's UART starting
//     the first byte of its echo line ("tx")
//   port-1 driver enable (RF1) release after the end of the last stop bit
//   one clock read on the I2C bus: start condition to stop condition
//   the communicator's answer latency: the board's UART receiving the
//     request frame's checksum byte to its UART starting the answer
//   the start-up: power-on to the first I2C start condition
//
//   tesmar-timing-table [DELIVERED.elf [COMMUNICATOR.elf]]
//
// Defaults: the chip images of `make target`.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "devices/modem_line.h"
#include "protocol/host_frame.h"

using namespace tesmar::sim;
namespace host_frame = tesmar::host_frame;

namespace {

// Board time of the first log entry of `source` at or after `from` whose
// text starts with `prefix`; kNever when none.
Cycles logged_after(Board &b, const std::string &source, const std::string &prefix, Cycles from) {
    for (const LogEntry &e : b.log().entries())
        if (e.cycles >= from && e.source == source && e.text.rfind(prefix, 0) == 0) return e.cycles;
    return kNever;
}

struct Figures {
    double rb3_ms = 0, rb4_ms = 0;
    double echo2_us = 0, echo1_us = 0;
    double rf1_release_us = 0;
    double clock_read_us = 0;
    double answer_us = 0;
    double startup_us = 0;
    std::string note;
};

double us(const Board &b, double cycles) { return cycles * 1e6 / static_cast<double>(b.engine.sysclk_hz()); }

double mean_period(const std::vector<Cycles> &t) {
    if (t.size() < 2) return 0;
    return static_cast<double>(t.back() - t.front()) / static_cast<double>(t.size() - 1);
}

void delivered(const std::string &image, Figures &f) {
    Board b(image);
    std::vector<Cycles> rb3, rb4;
    const Subscription leds = b.chip.portb.observe([&](int pin, bool, Cycles when) {
        if (when < b.cycles_ms(100)) return;
        if (pin == 3) rb3.push_back(when);
        if (pin == 4) rb4.push_back(when);
    });
    b.power_on();
    b.run_for_ms(1250);   // between two time lines
    // Port 2: a key on the console.
    b.serial.console.send("a");
    const Cycles a_start = b.engine.now();
    b.run_for_ms(300);
    {
        Cycles rx = logged_after(b, "uart2", "rx 0x61", a_start);
        Cycles tx = logged_after(b, "uart2", "tx ", rx);
        if (rx != kNever && tx != kNever) f.echo2_us = us(b, static_cast<double>(tx - rx));
    }
    // Port 1: a byte from the station; the board answers on the RS-485 bus.
    const size_t de0 = b.serial.rs485.de_changes().size();
    b.serial.station.send("b");
    const Cycles b_start = b.engine.now();
    b.run_for_ms(300);
    {
        Cycles rx = logged_after(b, "uart1", "rx 0x62", b_start);
        Cycles tx = logged_after(b, "uart1", "tx ", rx);
        if (rx != kNever && tx != kNever) f.echo1_us = us(b, static_cast<double>(tx - rx));
        // The release of the driver after the reply: from the end of the stop
        // bit of the last byte the board sent before it.
        const auto &de = b.serial.rs485.de_changes();
        const double bit = b.serial.station.bit_cycles();
        for (size_t i = de.size(); i-- > de0;)
            if (!de[i].level) {
                Cycles last_tx = kNever;
                for (const LogEntry &e : b.log().entries())
                    if (e.source == "uart1" && e.text.rfind("tx ", 0) == 0 && e.cycles >= b_start && e.cycles < de[i].when)
                        last_tx = e.cycles;
                if (last_tx != kNever)
                    f.rf1_release_us = us(b, static_cast<double>(de[i].when) - (static_cast<double>(last_tx) + 10 * bit));
                break;
            }
    }
    b.run_for_ms(1150);
    f.rb3_ms = us(b, mean_period(rb3)) / 1000;
    f.rb4_ms = us(b, mean_period(rb4)) / 1000;
    // A clock read: start, address 0xD0, ..., stop.
    using Ev = I2cBus::Event;
    const auto &ev = b.i2c.bus().events();
    if (!ev.empty()) f.startup_us = us(b, static_cast<double>(ev.front().at));
    for (auto it = ev.begin(); it + 1 < ev.end(); ++it)
        if (it->at > b.cycles_ms(1000) && it->kind == Ev::kStart && it[1].kind == Ev::kByte && it[1].byte == 0xD0) {
            auto stop = std::find_if(it, ev.end(), [](const Ev &e) { return e.kind == Ev::kStop; });
            if (stop != ev.end()) f.clock_read_us = us(b, static_cast<double>(stop->at - it->at));
            break;
        }
}

void communicator(const std::string &image, Figures &f) {
    Board b(image);
    auto plugged = attach_modem(b);
    b.power_on();
    if (!b.engine.run_until([&] { return b.fw<volatile unsigned char>("estado") == 1; }, b.cycles_ms(2000))) {
        f.note += " communicator did not start;";
        return;
    }
    const Bytes request = {4, 0, 0, 0, 0, 2, 0, 1};
    const size_t data_frame = host_frame::data_frame(request, 0).size();
    const Cycles from = b.engine.now();
    bool answered = false;
    plugged->modem().submit(request, [&](const Bytes &) { answered = true; });
    if (!b.engine.run_until([&] { return answered; }, b.engine.now() + b.cycles_ms(2000))) {
        f.note += " no answer;";
        return;
    }
    // The frame's last byte as the board's UART received it, then its first answer byte.
    Cycles rx = from;
    for (size_t i = 0; i < data_frame && rx != kNever; ++i) rx = logged_after(b, "uart2", "rx ", rx + 1);
    Cycles tx = rx == kNever ? kNever : logged_after(b, "uart2", "tx ", rx);
    if (tx != kNever) f.answer_us = us(b, static_cast<double>(tx - rx));
}

void row(const char *what, const char *unit, double native, double iss) {
    const double diff = iss != 0 ? 100.0 * (native - iss) / iss : 0.0;
    const double ratio = native != 0 ? iss / native : 0.0;
    std::printf("| %s | %.3f %s | %.3f %s | %+.1f %% | %.3f |\n", what, native, unit, iss, unit, diff, ratio);
}

}  // namespace

int main(int argc, char **argv) {
    std::string delivered_elf = argc > 1 ? argv[1] : TESMAR_DELIVERED_ELF;
    std::string communicator_elf = argc > 2 ? argv[2] : TESMAR_COMMUNICATOR_ELF;
    Figures native, iss;
    try {
        delivered("delivered", native);
        communicator("communicator", native);
        delivered(delivered_elf, iss);
        communicator(communicator_elf, iss);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tesmar-timing-table: %s\n", e.what());
        return 2;
    }
    std::printf("| measurement | native | instruction-set | native against it | ratio (instruction-set / native) |\n"
                "|---|---|---|---|---|\n");
    row("heartbeat LED RB3 period", "ms", native.rb3_ms, iss.rb3_ms);
    row("maneuver LED RB4 period", "ms", native.rb4_ms, iss.rb4_ms);
    row("console echo latency (port 2)", "us", native.echo2_us, iss.echo2_us);
    row("port-1 echo latency", "us", native.echo1_us, iss.echo1_us);
    row("RF1 release after the last stop bit", "us", native.rf1_release_us, iss.rf1_release_us);
    row("I2C clock read, start to stop", "us", native.clock_read_us, iss.clock_read_us);
    row("communicator answer latency", "us", native.answer_us, iss.answer_us);
    row("start-up: power-on to the first I2C start", "us", native.startup_us, iss.startup_us);
    if (!native.note.empty() || !iss.note.empty())
        std::printf("\nnotes: native:%s instruction-set:%s\n", native.note.c_str(), iss.note.c_str());
    return 0;
}
