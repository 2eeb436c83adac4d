#include "board_i2c.h"

namespace tesmar::sim {

I2cParts::I2cParts(Engine &engine, Chip &chip)
    : engine_(engine), chip_(chip), bus_(engine), eeprom_(engine, bus_, kEepromAddress, chip.portf, kEepromWpPin),
      clock_(engine, bus_, kClockAddress) {
    bus_.add(&eeprom_);
    bus_.add(&clock_);
    bus_.connect_chip(&chip_.i2c1);
    chip_.i2c1.connect(&bus_);
}

I2cParts::~I2cParts() {
    chip_.i2c1.connect(nullptr);
    bus_.connect_chip(nullptr);
}

void I2cParts::log(const std::string &text) { engine_.log().add(engine_.now(), "i2c-bus", text); }

void I2cParts::set_powered(bool on) {
    if (on == powered_) return;
    powered_ = on;
    if (!on) eeprom_.power_lost();
    bus_.set_present(&eeprom_, on && !eeprom_absent_);
    bus_.set_present(&clock_, on && !clock_absent_);
}

void I2cParts::set_eeprom_absent(bool absent) {
    eeprom_absent_ = absent;
    bus_.set_present(&eeprom_, powered_ && !absent);
    log(absent ? "fault: EEPROM absent" : "fault cleared: EEPROM present");
}

void I2cParts::set_eeprom_silent(bool silent) {
    eeprom_.set_silent(silent);
    log(silent ? "fault: EEPROM never acknowledges" : "fault cleared: EEPROM acknowledges");
}

void I2cParts::set_clock_absent(bool absent) {
    clock_absent_ = absent;
    bus_.set_present(&clock_, powered_ && !absent);
    log(absent ? "fault: clock absent" : "fault cleared: clock present");
}

void I2cParts::eeprom_stops_acknowledging_after(int bytes) {
    eeprom_.stop_acknowledging_after(bytes);
    log(bytes < 0 ? "fault cleared: EEPROM acknowledges" : "fault: EEPROM stops acknowledging after " + std::to_string(bytes) + " more byte(s)");
}

void I2cParts::clock_stops_acknowledging_after(int bytes) {
    clock_.stop_acknowledging_after(bytes);
    log(bytes < 0 ? "fault cleared: clock acknowledges" : "fault: clock stops acknowledging after " + std::to_string(bytes) + " more byte(s)");
}

void I2cParts::set_clock_pointer(unsigned n) {
    clock_.set_pointer(n);
    log("fault: clock register pointer left at " + std::to_string(clock_.pointer()));
}

void I2cParts::hold_scl_low(Cycles from, Cycles duration) {
    engine_.at(from, [this] {
        bus_.hold_scl(true);
        log("fault: SCL held low");
    });
    if (duration == kNever) return;
    engine_.at(from + duration, [this] {
        bus_.hold_scl(false);
        log("fault cleared: SCL released");
    });
}

}  // namespace tesmar::sim
