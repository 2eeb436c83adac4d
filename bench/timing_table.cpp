// The same scripted run on both back ends, native and instruction-set, with
// the timings that matter side by side (a Markdown table):
//
//   heartbeat LED (RB3) and maneuver LED (RB4) periods
//   echo latency on each port: end of the received byte's stop bit to the
//     start bit of the first byte of its echo line
//   port-1 driver enable (RF1) release after the end of the last stop bit
//   one clock read on the I2C bus: start condition to stop condition
//   the communicator's answer latency: end of a request frame's checksum
//     byte to the start bit of the answer's first byte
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
#include "devices/modem_endpoint.h"

using namespace tesmar::sim;

namespace {

struct Figures {
    double rb3_ms = 0, rb4_ms = 0;
    double echo2_us = 0, echo1_us = 0;
    double rf1_release_us = 0;
    double clock_read_us = 0;
    double answer_us = 0;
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
    b.chip.portb.observe([&](int pin, bool, Cycles when) {
        if (when < b.cycles_ms(100)) return;
        if (pin == 3) rb3.push_back(when);
        if (pin == 4) rb4.push_back(when);
    });
    b.power_on();
    b.run_for_ms(1250);   // between two time lines
    // Port 2: a key on the console.
    const size_t c0 = b.serial.console.heard().size();
    b.serial.console.send("a");
    const Cycles a_start = b.engine.now();
    b.run_for_ms(300);
    {
        const auto &h = b.serial.console.heard();
        double end = static_cast<double>(a_start) + 10 * b.serial.console.bit_cycles();
        for (size_t i = c0; i < h.size(); ++i)
            if (static_cast<double>(h[i].start) > end) {
                f.echo2_us = us(b, static_cast<double>(h[i].start) - end);
                break;
            }
    }
    // Port 1: a byte from the station; the board answers on the RS-485 bus.
    const size_t s0 = b.serial.station.heard().size();
    const size_t de0 = b.serial.rs485.de_changes().size();
    b.serial.station.send("b");
    const Cycles b_start = b.engine.now();
    b.run_for_ms(300);
    {
        const auto &h = b.serial.station.heard();
        const double bit = b.serial.station.bit_cycles();
        double end = static_cast<double>(b_start) + 10 * bit;
        for (size_t i = s0; i < h.size(); ++i)
            if (static_cast<double>(h[i].start) > end) {
                f.echo1_us = us(b, static_cast<double>(h[i].start) - end);
                break;
            }
        // The last release of the driver and the last byte before it.
        const auto &de = b.serial.rs485.de_changes();
        for (size_t i = de.size(); i-- > de0;)
            if (!de[i].level) {
                Cycles release = de[i].when;
                double last_end = -1;
                for (size_t k = s0; k < h.size(); ++k)
                    if (h[k].start < release) last_end = static_cast<double>(h[k].start) + 10 * bit;
                if (last_end >= 0) f.rf1_release_us = us(b, static_cast<double>(release) - last_end);
                break;
            }
    }
    b.run_for_ms(1150);
    f.rb3_ms = us(b, mean_period(rb3)) / 1000;
    f.rb4_ms = us(b, mean_period(rb4)) / 1000;
    // A clock read: start, address 0xD0, ..., stop.
    using Ev = I2cBus::Event;
    const auto &ev = b.i2c.bus().events();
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
    const size_t data_frame = PlcModem::data_frame(request, 0).size();
    size_t sent0 = plugged->line().sent_starts().size(), heard0 = plugged->line().heard().size();
    bool answered = false;
    plugged->modem().submit(request, [&](const Bytes &) { answered = true; });
    if (!b.engine.run_until([&] { return answered; }, b.engine.now() + b.cycles_ms(2000))) {
        f.note += " no answer;";
        return;
    }
    const auto &sent = plugged->line().sent_starts();
    const auto &heard = plugged->line().heard();
    if (sent.size() < sent0 + data_frame || heard.size() <= heard0) return;
    double end = static_cast<double>(sent[sent0 + data_frame - 1]) + 10 * plugged->line().bit_cycles();
    f.answer_us = us(b, static_cast<double>(heard[heard0].start) - end);
}

void row(const char *what, const char *unit, double native, double iss) {
    double diff = native != 0 ? 100.0 * (iss - native) / native : 0;
    std::printf("| %s | %.3f %s | %.3f %s | %+.1f %% |\n", what, native, unit, iss, unit, diff);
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
    std::printf("| measurement | native | instruction-set | difference |\n|---|---|---|---|\n");
    row("heartbeat LED RB3 period", "ms", native.rb3_ms, iss.rb3_ms);
    row("maneuver LED RB4 period", "ms", native.rb4_ms, iss.rb4_ms);
    row("console echo latency (port 2)", "us", native.echo2_us, iss.echo2_us);
    row("port-1 echo latency", "us", native.echo1_us, iss.echo1_us);
    row("RF1 release after the last stop bit", "us", native.rf1_release_us, iss.rf1_release_us);
    row("I2C clock read, start to stop", "us", native.clock_read_us, iss.clock_read_us);
    row("communicator answer latency", "us", native.answer_us, iss.answer_us);
    if (!native.note.empty() || !iss.note.empty())
        std::printf("\nnotes: native:%s instruction-set:%s\n", native.note.c_str(), iss.note.c_str());
    return 0;
}
