// Test side of the I2C fixture image (tests/images/i2c_fixture.cpp): runs
// one bus operation of the firmware per command and reads what it left.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <cstdint>
#include <initializer_list>

#include "board.h"

namespace i2c_test {

using tesmar::sim::Board;
using tesmar::sim::Cycles;
using tesmar::sim::I2cBus;
using tesmar::sim::Subscription;

// Must match the fixture's Command.
enum Command {
    CMD_INICIALIZA = 1,
    CMD_E2POKE,
    CMD_E2PEEK,
    CMD_E2POKEW,
    CMD_E2PEEKW,
    CMD_LEE_RELOJ,
    CMD_ESCRIBE_RELOJ,
    CMD_LEE_BYTES,
    CMD_ESCRIBE_BYTE,
    CMD_BCD,
    CMD_CONTIENDA,
    CMD_POKE_PEEK,
    CMD_BLOQUEO,
    CMD_LIBRERIA,
};

// The firmware's records, as laid out in the image.
struct Tiempo {
    uint8_t seconds, minutes, hour, day, date, month, year;
    bool operator==(const Tiempo &) const = default;
};
struct Mutex {
    void *owner;
    uint32_t locked;
    void *waiters;
};

// How the firmware's I2C module (hardware/i2c.cpp) spends time on a fault.
// A bus wait runs out at the latest on this kernel tick after it began
// (more than ESPERA_MS = 6 ms of 2 ms ticks), plus its polling loop's last pass.
constexpr int kWaitTicks = 4;
constexpr double kPollingPassMs = 0.05;
// The bus clear: at most PULSOS_LIMPIEZA clocks and one start and stop,
// each two pauses of CUENTAS_PAUSA changes of Timer 1.
constexpr int kBusClearClocks = 20;
constexpr int kPauseCounts = 4;
// Acknowledge polling (System/nvstore.h) gives up on this kernel tick (more
// than 10 ms of 2 ms ticks), then finishes the attempt in progress (a START
// and the control byte with its acknowledge) and stops.
constexpr int kPollingTicks = 6;
constexpr int kAttemptHalfBits = 21, kStopHalfBits = 3;

class I2cFirmware : public ::testing::Test {
protected:
    Board board{"i2c-fixture"};

    void SetUp() override { board.power_on(); }

    // Runs a command to its end; the board time it took.
    Cycles run(int cmd, std::initializer_list<unsigned> args = {}, double limit_ms = 500) {
        auto *arg = board.image().variable<volatile unsigned>("fx_arg");
        int i = 0;
        for (unsigned a : args) arg[i++] = a;
        board.fw<volatile int>("fx_cmd") = cmd;
        const Cycles t0 = board.engine.now();
        bool done = board.engine.run_until([&] { return board.fw<volatile int>("fx_cmd") == 0; },
                                           t0 + board.cycles_ms(limit_ms));
        EXPECT_TRUE(done) << "command " << cmd << " did not return";
        return board.engine.now() - t0;
    }
    unsigned result(int i) { return board.image().variable<volatile unsigned>("fx_result")[i]; }
    Tiempo &tiempo() { return board.fw<Tiempo>("fx_tiempo"); }
    bool lock_free() { return board.fw<Mutex>("mut_i2c").locked == 0; }
    // A mutex never initialised holds whatever the memory held: fill it with a
    // pattern, so that only pthread_mutex_init makes it read as free.
    void fill_lock() { std::memset(&board.fw<Mutex>("mut_i2c"), 0xA5, sizeof(Mutex)); }
    double ms(Cycles c) const { return static_cast<double>(c) * 1000.0 / board.engine.sysclk_hz(); }
    // Timer 1 as the start-up set it: the kernel tick, and one count.
    double tick_ms() const { return ms(board.chip.timer1.period_cycles()); }
    double timer1_count_ms() const { return ms(Cycles{board.chip.timer1.prescale()} * board.engine.pb_divisor()); }
    // Board time of one bus wait that runs out.
    double wait_ms() const { return kWaitTicks * tick_ms() + kPollingPassMs; }
    // A pause waits for kPauseCounts changes of Timer 1: at most one count
    // more, as it starts between two.
    double bus_clear_ms() const { return (kBusClearClocks + 1) * 2 * (kPauseCounts + 1) * timer1_count_ms(); }
    // A failed transaction after its fault: at most two waits that run out
    // and the bus clear (hardware/i2c.h).
    double failed_step_ms() const { return 2 * wait_ms() + bus_clear_ms(); }
    // Half a bit on the bus: one baud rate generator period as I2C1BRG sets it.
    double half_bit_ms() const { return ms(board.chip.i2c1.brg_cycles()); }
    // The EEPROM's write cycle, the model's figure.
    static constexpr double write_cycle_ms() { return tesmar::sim::Eeprom::kWriteCycleNs / 1e6; }
    // Acknowledge polling that never gets an answer.
    double polling_bound_ms() const {
        return kPollingTicks * tick_ms() + (kAttemptHalfBits + kStopHalfBits) * half_bit_ms();
    }
    // Board time from the first START to the last STOP on the bus since the
    // events were last cleared.
    double bus_ms() {
        auto &ev = board.i2c.bus().events();
        Cycles first = 0, last = 0;
        bool seen = false;
        for (auto &e : ev) {
            if (e.kind == I2cBus::Event::kStart && !seen) first = e.at, seen = true;
            if (e.kind == I2cBus::Event::kStop) last = e.at;
        }
        return seen && last > first ? ms(last - first) : 0.0;
    }
};

}  // namespace i2c_test
