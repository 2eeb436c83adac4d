#include "devices/i2c_bus.h"

#include <algorithm>

namespace tesmar::sim {

namespace {
// The decoded events kept, newest last.
constexpr size_t kEventLimit = 65536;
}  // namespace

// ================================================================ bus

void I2cBus::add(I2cDevice *device) {
    devices_.push_back(Slot{device, true});
    device->levels(scl_, sda_);
}

void I2cBus::set_present(I2cDevice *device, bool present) {
    for (Slot &s : devices_) {
        if (s.device != device || s.present == present) continue;
        s.present = present;
        device->forget();
        device->levels(scl_, sda_);
        time_ = engine_.now();
        update();
    }
}

bool I2cBus::present(const I2cDevice *device) const {
    for (const Slot &s : devices_)
        if (s.device == device) return s.present;
    return false;
}

void I2cBus::hold_scl(bool low) {
    time_ = engine_.now();
    holds_ = std::max(0, holds_ + (low ? 1 : -1));
    update();
}

void I2cBus::hold_sda(bool low) {
    time_ = engine_.now();
    sda_holds_ = std::max(0, sda_holds_ + (low ? 1 : -1));
    update();
}

void I2cBus::chip_pulls(bool scl_low, bool sda_low, Cycles when, bool scl_high, bool sda_high) {
    time_ = when;
    chip_scl_low_ = scl_low;
    chip_sda_low_ = sda_low;
    chip_scl_high_ = scl_high;
    chip_sda_high_ = sda_high;
    update();
}

bool I2cBus::sda_without_chip() const {
    if (sda_holds_ > 0) return false;
    for (const Slot &s : devices_)
        if (s.present && s.device->pulls_sda()) return false;
    return true;
}

void I2cBus::update() {
    if (updating_) {
        dirty_ = true;   // settled by the loop below
        return;
    }
    updating_ = true;
    do {
        dirty_ = false;
        const bool scl = chip_scl_high_ || (!chip_scl_low_ && holds_ == 0);
        const bool sda = chip_sda_high_ || (!chip_sda_low_ && sda_without_chip());
        const bool scl_fight = chip_scl_high_ && holds_ > 0, sda_fight = chip_sda_high_ && !sda_without_chip();
        if (scl_fight != scl_contention_ || sda_fight != sda_contention_) {
            if (scl_fight && !scl_contention_)
                engine_.log().add(time_, "i2c-bus", "contention on SCL: the chip drives it high (push-pull) while a device pulls it low");
            if (sda_fight && !sda_contention_)
                engine_.log().add(time_, "i2c-bus", "contention on SDA: the chip drives it high (push-pull) while a device pulls it low");
            scl_contention_ = scl_fight;
            sda_contention_ = sda_fight;
        }
        if (scl == scl_ && sda == sda_) continue;
        const bool was_scl = scl_, was_sda = sda_;
        scl_ = scl;
        sda_ = sda;
        decode(scl, sda, was_scl, was_sda);
        observers_.notify(scl, sda, time_);
        for (Slot &s : devices_)
            if (s.present) s.device->lines(scl, sda);
        if (master_) master_->lines_changed();
    } while (dirty_);
    updating_ = false;
}

void I2cBus::decode(bool scl, bool sda, bool was_scl, bool was_sda) {
    const Cycles now = time_;
    auto push = [this](Event e) {
        events_.push_back(e);
        if (events_.size() > kEventLimit) events_.pop_front();
    };
    if (scl && was_scl && sda != was_sda) {
        push(Event{sda ? Event::kStop : Event::kStart, now});
        bits_ = sda ? -1 : 0;
        shift_ = 0;
        return;
    }
    if (!scl || was_scl || bits_ < 0) return;
    // A rising SCL edge inside a transfer: a data bit or the acknowledge.
    if (bits_ < 8) {
        if (bits_ == 0) byte_start_ = now;
        shift_ = static_cast<uint8_t>((shift_ << 1) | (sda ? 1u : 0u));
        ++bits_;
    } else {
        push(Event{Event::kByte, byte_start_, now, shift_, !sda});
        bits_ = 0;
        shift_ = 0;
    }
}

// ================================================================ the device protocol

void I2cDevice::pull_sda(bool low) {
    if (sda_low_ == low) return;
    sda_low_ = low;
    bus_.update();
}

void I2cDevice::stop_acknowledging_after(int bytes) { acknowledges_left_ = bytes < 0 ? -1 : bytes; }

bool I2cDevice::may_acknowledge() {
    if (acknowledges_left_ < 0) return true;
    if (acknowledges_left_ == 0) return false;
    --acknowledges_left_;
    return true;
}

void I2cDevice::forget() {
    state_ = State::kIdle;
    sda_low_ = false;
}

void I2cDevice::load() {
    out_ = on_send();
    bits_ = 0;
    state_ = State::kSend;
    pull_sda(!(out_ & 0x80u));
}

void I2cDevice::lines(bool scl, bool sda) {
    const bool was_scl = scl_, was_sda = sda_;
    scl_ = scl;
    sda_ = sda;
    if (scl && was_scl && sda != was_sda) {
        // SDA moved while SCL stayed high: START when it fell, STOP when it rose.
        if (!sda) {
            state_ = State::kAddress;
            bits_ = 0;
            shift_ = 0;
            pull_sda(false);
            on_start();
        } else {
            state_ = State::kIdle;
            pull_sda(false);
            on_stop();
        }
        return;
    }
    if (scl && !was_scl) {   // rising edge: the bit is valid
        if ((state_ == State::kAddress || state_ == State::kData) && bits_ < 8) {
            shift_ = static_cast<uint8_t>((shift_ << 1) | (sda ? 1u : 0u));
            ++bits_;
        } else if (state_ == State::kAckIn) {
            master_ack_ = !sda;
            ++(master_ack_ ? master_acks_ : master_nacks_);
        }
        return;
    }
    if (scl || !was_scl) return;
    // Falling edge: time to change SDA.
    switch (state_) {
    case State::kAddress:
        if (bits_ < 8) break;
        if ((shift_ >> 1) == address_ && on_select(shift_ & 1u) && may_acknowledge()) {
            reading_ = shift_ & 1u;
            pull_sda(true);
            state_ = State::kAckOut;
        } else {
            state_ = State::kIdle;   // not ours, or not answering: wait for the next START
        }
        break;
    case State::kData:
        if (bits_ < 8) break;
        pull_sda(may_acknowledge() && on_receive(shift_));
        state_ = State::kAckOut;
        break;
    case State::kAckOut:
        pull_sda(false);
        if (reading_) {
            load();
        } else {
            state_ = State::kData;
            bits_ = 0;
            shift_ = 0;
        }
        break;
    case State::kSend:
        if (++bits_ == 8) {
            pull_sda(false);   // the master answers in the ninth clock
            state_ = State::kAckIn;
        } else {
            pull_sda(!((out_ >> (7 - bits_)) & 1u));
        }
        break;
    case State::kAckIn:
        if (master_ack_) load();
        else state_ = State::kIdle;   // not-acknowledge ends the read
        break;
    case State::kIdle:
        break;
    }
}

}  // namespace tesmar::sim
