// The board's I2C side: the two-wire bus on RG2 (SCL) / RG3 (SDA) with the
// chip's I2C1, the serial EEPROM at 0x54 (write protect on RF0) and the
// real-time clock at 0x68.
//
// Faults on demand, each written to the event log with the board time:
//   set_eeprom_absent / set_clock_absent   the part is off the bus (no answer)
//   set_eeprom_silent                      the EEPROM never acknowledges
//   hold_scl_low(from, duration)           a device holds SCL low
//   eeprom_stops_acknowledging_after(n)    the EEPROM acknowledges n more bytes, then nothing
//   clock_stops_acknowledging_after(n)     the same for the clock
//   set_clock_pointer(n)                   the clock's register pointer left at n
#pragma once

#include <cstdint>
#include <string>

#include "chip/chip.h"
#include "devices/ds1307.h"
#include "devices/eeprom_24xx64.h"
#include "devices/i2c_bus.h"

namespace tesmar::sim {

class I2cParts {
public:
    static constexpr uint8_t kEepromAddress = 0x54;   // 24xx64 with A2 high
    static constexpr uint8_t kClockAddress = 0x68;    // fixed by the DS1307
    static constexpr int kEepromWpPin = 0;            // RF0

    I2cParts(Engine &engine, Chip &chip);
    ~I2cParts();
    I2cParts(const I2cParts &) = delete;
    I2cParts &operator=(const I2cParts &) = delete;

    I2cBus &bus() { return bus_; }
    Eeprom &eeprom() { return eeprom_; }
    RealTimeClock &clock() { return clock_; }

    // Faults, effective at the call (Engine::at schedules one for later).
    void set_eeprom_absent(bool absent);
    void set_eeprom_silent(bool silent);
    void set_clock_absent(bool absent);
    // The device acknowledges `bytes` more bytes, then nothing (negative: cleared).
    void eeprom_stops_acknowledging_after(int bytes);
    void clock_stops_acknowledging_after(int bytes);
    // The clock's register pointer left at register n by an earlier transfer.
    void set_clock_pointer(unsigned n);
    // Board power: off, the EEPROM and the clock take no part in the bus (the
    // EEPROM loses its write cycle, the clock keeps time on its battery).
    void set_powered(bool on);
    // A device holds SCL low from board time `from` for `duration` cycles
    // (kNever: for good).
    void hold_scl_low(Cycles from, Cycles duration);

private:
    void log(const std::string &text);

    Engine &engine_;
    Chip &chip_;
    I2cBus bus_;
    Eeprom eeprom_;
    RealTimeClock clock_;
    bool powered_ = true, eeprom_absent_ = false, clock_absent_ = false;
};

}  // namespace tesmar::sim
