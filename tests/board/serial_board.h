// The test side of the serial fixture image (tests/images/serial_fixture.cpp):
// commands rung in at exact board times, and what the fixture recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "board.h"

namespace tesmar::sim {

class SerialBoard : public ::testing::Test {
protected:
    enum Command { kWrite1 = 1, kWrite2 = 2, kMask = 3, kRaiseRf1 = 4, kStartReader2 = 5, kKernelTime = 6, kBusy = 7,
                   kSpin = 8 };

    Board board{"serial-fixture"};

    template <class T>
    volatile T &var(const char *name) { return board.fw<volatile T>(name); }

    // Run the command at board time `at` (0: now): the doorbell interrupt
    // wakes the fixture's command thread at once. One command at a time: a
    // second ring before the first command has run replaces it.
    void ring(Command cmd, Cycles at = 0) {
        board.engine.at(at ? at : board.engine.now(), [this, cmd] {
            var<int>("fx_cmd") = cmd;
            board.chip.intc.raise(kIrqCoreTimer);
        });
    }
    // The fixture writes `bytes` on port 1 or 2, one charOutUx call each;
    // with hold, it then keeps interrupts masked until release() is run.
    void write(int port, const std::string &bytes, bool hold = false, Cycles at = 0) {
        ASSERT_LE(bytes.size(), 128u);
        std::memcpy(const_cast<char *>(&var<char>("fx_out")), bytes.data(), bytes.size());
        var<int>("fx_out_len") = static_cast<int>(bytes.size());
        var<int>("fx_out_done") = 0;
        var<int>("fx_blocked_call") = 0;
        var<int>("fx_hold_after") = hold;
        ring(port == 1 ? kWrite1 : kWrite2, at);
    }
    // Ends kMask (interrupts back on), kBusy, or the hold after a write, at board time `at`.
    void release_at(Cycles at) {
        board.engine.at(at, [this] { var<int>("fx_unmask") = 1; });
    }
    bool run_until(const std::function<bool()> &done, double limit_ms = 500) {
        return board.engine.run_until(done, board.engine.now() + board.cycles_ms(limit_ms));
    }
    // Boot and let the fixture finish its set-up.
    void boot() {
        board.power_on();   // the image's RAM back at its power-on state before anything reads it
        ASSERT_TRUE(run_until([this] { return board.image().thread_info(4, &info_) != 0; }, 10));
        board.run_for_ms(1);
    }

    // Read before any traffic: 0 serHitU1, 1 charInU1, 2 charInU2, 3 RF1.
    int fresh(int i) { return (&var<int>("fx_fresh"))[i]; }
    int ticks() { return static_cast<int>(var<unsigned>("fx_ticks")); }
    bool rf1() { return board.chip.portf.pin(1); }
    Cycles bit1() { return board.chip.uart1.bit_cycles(); }
    Cycles bit2() { return board.chip.uart2.bit_cycles(); }
    SerialEndpoint &far(int port) { return board.serial.far_end(port); }
    Uart &uart(int port) { return port == 1 ? board.chip.uart1 : board.chip.uart2; }

    // Port 1: the poller takes bytes from now on. Port 2: the reader starts
    // its serHitU2 loop.
    void start_reading(int port) {
        if (port == 1) {
            var<int>("fx_read1") = 1;
            return;
        }
        int done = var<int>("fx_cmd_count");
        ring(kStartReader2);
        ASSERT_TRUE(run_until([&] { return var<int>("fx_cmd_count") > done; }));
    }
    // serHitU2 results in order, with the service tick count at each return
    // and the byte charInU2 gave after a 1.
    struct Hit {
        int result, tick, byte;
        bool operator==(const Hit &o) const { return result == o.result && tick == o.tick && byte == o.byte; }
        friend std::ostream &operator<<(std::ostream &os, const Hit &h) {
            return os << "{" << h.result << " at tick " << h.tick << ", byte " << h.byte << "}";
        }
    };
    std::vector<Hit> hits2() {
        std::vector<Hit> out;
        for (int i = 0; i < var<int>("fx_hit2_count"); ++i)
            out.push_back(Hit{(&var<int>("fx_hit2"))[i], static_cast<int>((&var<unsigned>("fx_hit2_tick"))[i]),
                              (&var<signed char>("fx_in2"))[i]});
        return out;
    }
    // Bytes the reader of port 1 or 2 took, as the signed chars the driver returned.
    std::vector<int> taken(int port) {
        std::vector<int> out;
        if (port == 1) {
            auto *in = &var<signed char>("fx_in1");
            return std::vector<int>(in, in + var<int>("fx_in1_count"));
        }
        for (const Hit &h : hits2())
            if (h.result == 1) out.push_back(h.byte);
        return out;
    }

private:
    tesmar_thread_info info_{};
};

}  // namespace tesmar::sim
