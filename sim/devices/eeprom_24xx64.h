// Serial EEPROM of the 24xx64 class (64 Kbit): 8192 bytes, two address bytes
// (high byte first, 13 bits used), 32-byte pages.
//
// A write is buffered in the page latch, its address wrapping inside the
// page; the STOP starts the write cycle (5 ms, the data sheet's maximum),
// during which the device answers nothing, not even its control byte. While
// the write-protect input (WP) is high at the STOP the bytes were
// acknowledged but are not stored and no cycle starts. A START before the
// STOP abandons the written bytes. Reads run on from the address pointer,
// wrapping from 0x1FFF to 0x0000.
//
// Contents: in memory, erased (0xFF), until attach_file; then in that file of
// exactly 8192 bytes, rewritten after every write cycle (atomic_file.h). A
// file without write permission is loaded and never written (the board's
// writes stay in memory).
//
// Logged under "eeprom": every stored byte with its address, latched bytes
// that are not written and why (START before STOP, write-protected, power
// lost), and a save that failed.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "chip/io_port.h"
#include "devices/atomic_file.h"
#include "devices/i2c_bus.h"
#include "engine/engine.h"

namespace tesmar::sim {

class Eeprom : public Model, public I2cDevice {
public:
    static constexpr unsigned kSize = 8192;
    static constexpr unsigned kPageSize = 32;
    static constexpr uint64_t kWriteCycleNs = 5'000'000;

    // `address`: the 7-bit address its A2..A0 pins give; WP is pin `wp_pin`
    // of `wp_port`.
    Eeprom(Engine &engine, I2cBus &bus, uint8_t address, IoPort &wp_port, int wp_pin);
    ~Eeprom() override;

    // What attach_file would do with a path, found without touching anything.
    using FileCheck = AtomicFile::Check;
    // Checks that the path can be loaded and saved: a file of another size,
    // one that cannot be read, or a folder where no save can be made is
    // refused with the reason in *error. `folder_made_later`: the folder may
    // be missing (the caller creates it before attaching).
    static bool check_file(const std::string &path, FileCheck *check, std::string *error,
                           bool folder_made_later = false);
    // Use this file: loaded when it exists, created erased when it does not.
    // Refused as check_file refuses, leaving the file untouched.
    bool attach_file(const std::string &path, std::string *error);
    // A replay's file: attached as attach_file does, without its notes in
    // the log (the recording holds the recorded run's), then given
    // `contents` (the recorded start) and saved.
    bool start_file(const std::string &path, const std::array<uint8_t, kSize> &contents, std::string *error);
    // Lets the file go: this EEPROM's writes stay in memory from now on
    // (another board's EEPROM has taken the file).
    void detach_file() { file_.detach(); }
    const std::string &file() const { return file_.path(); }
    bool read_only() const { return file_.read_only(); }
    // Why the last save failed; empty while every save has worked.
    const std::string &save_error() const { return file_.save_error(); }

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
    void drop_page(const char *why);   // nullptr: nothing logged
    void save();
    void log(const std::string &text);

    IoPort &wp_port_;
    int wp_pin_;
    std::array<uint8_t, kSize> mem_;
    AtomicFile file_;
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

}  // namespace tesmar::sim
