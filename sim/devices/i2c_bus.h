// The two-wire bus on RG2 (SCL) / RG3 (SDA), and the bit protocol every
// device on it follows.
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
// Misuse logged under "i2c-bus": a push-pull chip output driving a line high
// while a device pulls it low (contention).
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "chip/i2c_master.h"
#include "engine/engine.h"
#include "engine/observers.h"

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
    // Every change of the lines, with its time (traces), for as long as the
    // Subscription is kept.
    using LineObserver = ObserverList<bool, bool, Cycles>::Listener;
    [[nodiscard]] Subscription observe(LineObserver fn) { return observers_.subscribe(std::move(fn)); }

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
    ObserverList<bool, bool, Cycles> observers_;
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

}  // namespace tesmar::sim
