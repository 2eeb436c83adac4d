// The board's I2C side: the two-wire bus on RG2 (SCL) / RG3 (SDA), the serial
// EEPROM at 0x54 and the real-time clock at 0x68.
//
// The bus works at the level of the two lines, as the wires do: every
// participant (the chip's pins, each device, a fault holding SCL) pulls a
// line low or lets it go, and the pull-ups make it high when nobody pulls.
// Devices follow the data sheets' bit protocol: they see START and STOP as SDA
// edges while SCL is high, read SDA on SCL rising edges, change SDA only while
// SCL is low, and acknowledge by pulling SDA low during the ninth clock. A
// device interrupted in the middle of a byte (the chip reset, the module
// switched off) keeps driving its bit until it is clocked on, as real parts
// do: the firmware's bus clear is what frees it.
//
// Faults on demand, each written to the event log with the board time:
//   set_eeprom_absent / set_clock_absent   the part is off the bus (no answer)
//   set_eeprom_silent                      the EEPROM never acknowledges
//   hold_scl_low(from, duration)           a device holds SCL low
//   eeprom_stops_acknowledging_after(n)    the EEPROM acknowledges n more bytes, then nothing
//   clock_stops_acknowledging_after(n)     the same for the clock
//   set_clock_pointer(n)                   the clock's register pointer left at n
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "chip/chip.h"

namespace tesmar::sim {

class I2cDevice;

class I2cBus : public I2cLines {
public:
    explicit I2cBus(Engine &engine) : engine_(engine) {}

    void connect_chip(I2cMaster *master) { master_ = master; }
    void add(I2cDevice *device);
    // A device taken off the bus neither answers nor pulls; put back, it
    // waits for the next START.
    void set_present(I2cDevice *device, bool present);
    bool present(const I2cDevice *device) const;
    // SCL (SDA) held low by a device while at least one hold is on.
    void hold_scl(bool low);
    void hold_sda(bool low);

    // I2cLines
    void chip_pulls(bool scl_low, bool sda_low, Cycles when, bool scl_high = false, bool sda_high = false) override;
    bool scl() const override { return scl_; }
    bool sda() const override { return sda_; }
    bool scl_without_chip() const override { return holds_ == 0; }
    bool sda_without_chip() const override;

    // What crossed the bus, decoded as a logic analyser decodes it.
    struct Event {
        enum Kind { kStart, kStop, kByte } kind;
        Cycles at = 0;       // START/STOP: the SDA edge; byte: its first SCL rise
        Cycles end = 0;      // byte: the SCL rise of its acknowledge clock
        uint8_t byte = 0;
        bool acked = false;  // byte: SDA low during the ninth clock
    };
    const std::deque<Event> &events() const { return events_; }
    void clear_events() { events_.clear(); }
    // Every change of the lines, with its time (traces).
    using LineObserver = std::function<void(bool scl, bool sda, Cycles when)>;
    void observe(LineObserver fn) { observers_.push_back(std::move(fn)); }

    // A participant's pull changed: settle the lines and tell everyone.
    void update();
    // Board time of the latest line change.
    Cycles time() const { return time_; }

private:
    void decode(bool scl, bool sda, bool was_scl, bool was_sda);

    Engine &engine_;
    I2cMaster *master_ = nullptr;
    struct Slot {
        I2cDevice *device;
        bool present;
    };
    std::vector<Slot> devices_;
    std::vector<LineObserver> observers_;
    bool chip_scl_low_ = false, chip_sda_low_ = false;
    // A push-pull port output drives the line high; against a device pulling
    // it low the chip's driver wins, and the contention is logged.
    bool chip_scl_high_ = false, chip_sda_high_ = false;
    bool scl_contention_ = false, sda_contention_ = false;
    int holds_ = 0, sda_holds_ = 0;
    bool scl_ = true, sda_ = true;
    bool updating_ = false, dirty_ = false;
    Cycles time_ = 0;
    // decoder
    std::deque<Event> events_;
    int bits_ = -1;   // -1: no transfer since the last STOP
    uint8_t shift_ = 0;
    Cycles byte_start_ = 0;
};

// A device on the bus (7-bit address). Subclasses answer through the hooks,
// which the base calls at the bus moments the data sheets give.
class I2cDevice {
public:
    I2cDevice(I2cBus &bus, uint8_t address) : bus_(bus), address_(address) {}
    virtual ~I2cDevice() = default;
    I2cDevice(const I2cDevice &) = delete;
    I2cDevice &operator=(const I2cDevice &) = delete;

    uint8_t address() const { return address_; }
    bool pulls_sda() const { return sda_low_; }
    // The master's answer to the last byte this device sent: true = ACK.
    bool last_master_ack() const { return master_ack_; }
    uint32_t master_acks() const { return master_acks_; }
    uint32_t master_nacks() const { return master_nacks_; }
    // Fault: the device acknowledges `bytes` more bytes (its control bytes
    // included), then acknowledges nothing, not even its address, until
    // called again; a negative count clears the fault.
    void stop_acknowledging_after(int bytes);

protected:
    // Our control byte arrived (8th bit): acknowledge it?
    virtual bool on_select(bool read) = 0;
    // A byte written to us: acknowledge it?
    virtual bool on_receive(uint8_t byte) = 0;
    // The next byte to send in a read.
    virtual uint8_t on_send() = 0;
    // Any START (repeated or not) and any STOP on the bus.
    virtual void on_start() {}
    virtual void on_stop() {}
    // Board time of the bus moment being handled.
    Cycles bus_time() const { return bus_.time(); }

private:
    friend class I2cBus;
    enum class State { kIdle, kAddress, kData, kAckOut, kSend, kAckIn };
    void lines(bool scl, bool sda);
    void levels(bool scl, bool sda) {
        scl_ = scl;
        sda_ = sda;
    }
    void forget();
    void pull_sda(bool low);
    void load();
    // The device answers this byte if the fault hook lets it.
    bool may_acknowledge();

    I2cBus &bus_;
    uint8_t address_;
    State state_ = State::kIdle;
    bool scl_ = true, sda_ = true;
    bool sda_low_ = false;
    bool reading_ = false;
    bool master_ack_ = false;
    uint32_t master_acks_ = 0, master_nacks_ = 0;
    int acknowledges_left_ = -1;   // -1: no fault
    int bits_ = 0;
    uint8_t shift_ = 0, out_ = 0;
};

// Serial EEPROM of the 24xx64 class: 8192 bytes, two address bytes (high byte
// first, 13 bits used), 32-byte pages. A write is buffered in the page latch,
// its address wrapping inside the page; the STOP starts the write cycle (5 ms,
// the data sheet's maximum), during which the device answers nothing, not
// even its control byte. While the write-protect input (RF0) is high at the
// STOP the bytes were acknowledged but are not stored and no cycle starts. A
// START before the STOP abandons the written bytes. Reads run on from the
// address pointer, wrapping from 0x1FFF to 0x0000.
//
// Contents: in memory, erased (0xFF), until attach_file; then in that file of
// exactly 8192 bytes, rewritten after every write cycle by writing a
// temporary file in the same folder, syncing it and renaming it over the old
// one, so a crash leaves either the old contents or the new, never a mix.
// A symbolic link is followed: the file it points to is the one rewritten. A
// file without write permission is loaded and never written (the board's
// writes stay in memory). Temporary files a crashed save left beside the
// file are removed when it is attached. Every stored byte is logged with its
// address.
class Eeprom : public Model, public I2cDevice {
public:
    static constexpr unsigned kSize = 8192;
    static constexpr unsigned kPageSize = 32;
    static constexpr uint64_t kWriteCycleNs = 5'000'000;

    Eeprom(Engine &engine, I2cBus &bus, IoPort &portf);
    ~Eeprom() override;

    // What attach_file would do with a path, found without touching anything.
    struct FileCheck {
        std::string target;       // the path after following links
        bool exists = false;      // false: attach_file creates it erased
        bool read_only = false;   // no write permission: loaded, never saved
    };
    // Checks that the path can be loaded and saved: a file of another size,
    // one that cannot be read, or a folder where no save can be made is
    // refused with the reason in *error. `folder_made_later`: the folder may
    // be missing (the caller creates it before attaching).
    static bool check_file(const std::string &path, FileCheck *check, std::string *error,
                           bool folder_made_later = false);
    // Use this file: loaded when it exists, created erased when it does not.
    // Refused as check_file refuses, leaving the file untouched.
    bool attach_file(const std::string &path, std::string *error);
    const std::string &file() const { return path_; }
    bool read_only() const { return read_only_; }
    // Why the last save failed; empty while every save has worked.
    const std::string &save_error() const { return save_error_; }

    uint8_t at(unsigned address) const { return mem_[address % kSize]; }
    // Sets contents directly (test and tool set-up), saved like a write.
    void set(unsigned address, uint8_t value);
    void set_silent(bool silent) { silent_ = silent; }
    bool silent() const { return silent_; }
    bool in_write_cycle() const { return next_event() != kNever; }
    uint32_t write_cycles() const { return write_cycles_; }
    // Power fails: a page in its write cycle keeps, byte by byte, its old or
    // its new value (the part guarantees neither), chosen by a hash of the
    // seed, the address and the board time, so that a run repeats; bytes
    // latched without their STOP are lost.
    void power_lost();
    void set_power_loss_seed(uint64_t seed) { power_loss_seed_ = seed; }

    void reset() override {}   // a part outside the chip keeps its state
    void on_event(Cycles now) override;

protected:
    bool on_select(bool read) override;
    bool on_receive(uint8_t byte) override;
    uint8_t on_send() override;
    void on_start() override;
    void on_stop() override;

private:
    enum class Phase { kAddressHigh, kAddressLow, kData };
    void drop_page(const char *why);
    bool save(std::string *error);
    void log(const std::string &text);

    IoPort &portf_;
    std::array<uint8_t, kSize> mem_;
    std::string path_;
    std::string save_error_;
    bool read_only_ = false;
    unsigned mode_ = 0644;
    bool silent_ = false;
    uint16_t pointer_ = 0;
    Phase phase_ = Phase::kData;
    bool write_selected_ = false;
    std::array<int16_t, kPageSize> page_;   // -1: not written in this transfer
    uint16_t page_base_ = 0;
    unsigned page_bytes_ = 0;
    uint32_t write_cycles_ = 0;
    uint64_t power_loss_seed_ = 0;
};

// Real-time clock of the DS1307 class: registers 0-6 hold seconds (bit 7 is
// CH, clock halt), minutes, hours (bit 6 set: 12-hour mode with bit 5 = PM),
// day of the week (1-7), date, month and year, in BCD; register 7 is the
// control register and 8-0x3F are RAM. The register pointer is set by the
// first byte written after the control byte and advances after every byte,
// wrapping from 0x3F to 0. On every START the time registers are copied to
// the buffer that reads come from, so a read is one consistent instant.
// Writing the seconds register restarts the one-second divider. While CH is
// 0 the clock counts board seconds (never the wall clock), with month lengths
// and leap years (years divisible by 4); illogical values roll over at the
// next second. Power-on: 01/01/00, day 1, 00:00:00, halted (CH = 1).
class RealTimeClock : public I2cDevice {
public:
    RealTimeClock(Engine &engine, I2cBus &bus);

    // Register n as the chip holds it now.
    uint8_t reg(unsigned n);
    // Stores a raw byte, bits the data sheet fixes at 0 included, to play a
    // part that answers with any value; restarts the divider for register 0.
    void set_reg(unsigned n, uint8_t value);
    bool halted() const { return (regs_[0] & 0x80u) != 0; }
    // Fault: the register pointer left where an earlier transfer ended.
    void set_pointer(unsigned n) { pointer_ = n % regs_.size(); }
    unsigned pointer() const { return pointer_; }

protected:
    bool on_select(bool read) override;
    bool on_receive(uint8_t byte) override;
    uint8_t on_send() override;
    void on_start() override;

private:
    void advance(Cycles now);
    void tick();
    Cycles second() const { return engine_.sysclk_hz(); }

    Engine &engine_;
    std::array<uint8_t, 64> regs_{};
    std::array<uint8_t, 7> buffer_{};
    unsigned pointer_ = 0;
    bool expect_pointer_ = false;
    Cycles divider_start_ = 0;
};

class I2cParts {
public:
    static constexpr uint8_t kEepromAddress = 0x54;
    static constexpr uint8_t kClockAddress = 0x68;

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
