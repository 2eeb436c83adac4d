#include "chip/i2c_master.h"

#include <cstdio>

namespace tesmar::sim {

namespace {

constexpr uint32_t kCon = 0x00, kStat = 0x10, kAdd = 0x20, kMsk = 0x30, kBrg = 0x40, kTrn = 0x50, kRcv = 0x60;

// I2C1CON
constexpr uint32_t kOn = 1u << 15;
constexpr uint32_t kFrz = 1u << 14;          // debug mode only: reads 0
constexpr uint32_t kAckdt = 1u << 5;
constexpr uint32_t kAcken = 1u << 4;
constexpr uint32_t kRcen = 1u << 3;
constexpr uint32_t kPen = 1u << 2;
constexpr uint32_t kRsen = 1u << 1;
constexpr uint32_t kSen = 1u << 0;
constexpr uint32_t kSequenceBits = kSen | kRsen | kPen | kRcen | kAcken;
constexpr uint32_t kConWritable = 0xFFFFu & ~kFrz;
constexpr uint32_t kConReset = 0x1000u;      // SCLREL

// I2C1STAT
constexpr uint32_t kAckstat = 1u << 15;
constexpr uint32_t kTrstat = 1u << 14;
constexpr uint32_t kBcl = 1u << 10;
constexpr uint32_t kIwcol = 1u << 7;
constexpr uint32_t kI2cov = 1u << 6;
constexpr uint32_t kStop = 1u << 4;
constexpr uint32_t kStart = 1u << 3;
constexpr uint32_t kRbf = 1u << 1;
constexpr uint32_t kTbf = 1u << 0;
constexpr uint32_t kSoftwareClearable = kBcl | kIwcol | kI2cov;

const char *sequence_name(uint32_t bit) {
    switch (bit) {
    case kSen: return "SEN";
    case kRsen: return "RSEN";
    case kPen: return "PEN";
    case kRcen: return "RCEN";
    default: return "ACKEN";
    }
}

}  // namespace

I2cMaster::I2cMaster(uint32_t base, InterruptController &intc, IoPort &portg)
    : Model("i2c1"), base_(base), intc_(intc), portg_(portg) {}

void I2cMaster::attach(Engine &engine) {
    engine.add_model(this);
    for (uint32_t off : {kCon, kStat, kAdd, kMsk, kBrg, kTrn}) engine.map_register(base_ + off, this, kWithSetClrInv);
    engine.map_register(base_ + kRcv, this, kReadHasEffect);   // reading clears RBF
    portg_pins_ = portg_.observe([this](int pin, bool, Cycles when) {
        if ((pin == kSclPin || pin == kSdaPin) && !on() && !updating_pins_) {
            at_ = when;
            update_pins();
        }
    });
    // A write that changes only how a pin drives (ODCG) changes no level.
    portg_writes_ = portg_.observe_writes([this](Cycles when) {
        if (!on() && !updating_pins_) {
            at_ = when;
            update_pins();
        }
    });
}

void I2cMaster::connect(I2cLines *lines) {
    lines_ = lines;
    pulled_scl_ = pulled_sda_ = driven_scl_ = driven_sda_ = false;
    at_ = engine().now();
    if (lines_) lines_->chip_pulls(false, false, at_);
    update_pins();
}

Cycles I2cMaster::brg_cycles() const {
    return (Cycles{brg_} + 2) * engine().pb_divisor();
}

void I2cMaster::reset() {
    cancel();
    seq_ = Seq::kNone;
    program_.clear();
    pc_ = 0;
    waiting_ = running_ = false;
    con_ = kConReset;
    stat_ = add_ = msk_ = brg_ = trn_ = rcv_ = 0;
    scl_low_ = sda_low_ = false;
    at_ = engine().now();
    update_pins();
}

void I2cMaster::log(const std::string &text) { engine().log().add(engine().now(), name(), text); }

// ---------------------------------------------------------------- pins

bool I2cMaster::line_scl() const { return lines_ ? lines_->scl() : !(on() ? scl_low_ : pulled_scl_); }
bool I2cMaster::line_sda() const { return lines_ ? lines_->sda() : !(on() ? sda_low_ : pulled_sda_); }

void I2cMaster::update_pins() {
    if (updating_pins_) return;
    updating_pins_ = true;
    bool scl_low, sda_low, scl_high = false, sda_high = false;
    if (on()) {
        scl_low = scl_low_;
        sda_low = sda_low_;
    } else {
        scl_low = portg_.drives_low(kSclPin);
        sda_low = portg_.drives_low(kSdaPin);
        scl_high = portg_.drives_high(kSclPin);
        sda_high = portg_.drives_high(kSdaPin);
    }
    if (scl_low != pulled_scl_ || sda_low != pulled_sda_ || scl_high != driven_scl_ || sda_high != driven_sda_) {
        pulled_scl_ = scl_low;
        pulled_sda_ = sda_low;
        driven_scl_ = scl_high;
        driven_sda_ = sda_high;
        if (lines_) lines_->chip_pulls(scl_low, sda_low, at_, scl_high, sda_high);
    }
    reflect_lines();
    updating_pins_ = false;
}

// Port G's input side of RG2/RG3. With the module off, what the rest of the
// bus does (the port's own pull is the latch); with it on, the lines.
void I2cMaster::reflect_lines() {
    bool scl = true, sda = true;
    if (lines_) {
        scl = on() ? lines_->scl() : lines_->scl_without_chip();
        sda = on() ? lines_->sda() : lines_->sda_without_chip();
    }
    bool was = updating_pins_;
    updating_pins_ = true;   // the port's observers call back
    portg_.set_input(kSclPin, scl);
    portg_.set_input(kSdaPin, sda);
    updating_pins_ = was;
}

void I2cMaster::lines_changed() {
    reflect_lines();
    // A wait ends at the level change; the step after it counts from now.
    if (waiting_ && !running_) {
        waiting_ = false;
        schedule(engine().now());
    }
}

// ---------------------------------------------------------------- sequences

void I2cMaster::begin(Seq seq) {
    seq_ = seq;
    program_.clear();
    pc_ = 0;
    auto add = [this](Do what, uint8_t bit = 0) { program_.push_back(Step{what, bit}); };
    auto clock = [&](bool sample) {   // SCL low for TBRG, high for TBRG
        add(Do::kBrg);
        add(Do::kSclRelease);
        add(Do::kWaitSclHigh);
        add(Do::kBrg);
        if (sample) add(Do::kSampleBit);
        add(Do::kSclLow);
    };
    auto start_condition = [&] {   // both lines free: SDA falls, then SCL one TBRG later
        add(Do::kCheckFree);
        add(Do::kSdaLow);
        add(Do::kBrg);
        add(Do::kSclLow);
    };
    switch (seq) {
    case Seq::kStart:
        // Both lines must be high now and one TBRG later; the module's own
        // pull counts (SCL held low after a byte).
        add(Do::kCheckFree);
        add(Do::kBrg);
        start_condition();
        break;
    case Seq::kRestart:
        add(Do::kSclLow);
        add(Do::kSdaRelease);
        add(Do::kBrg);
        add(Do::kCheckSdaHigh);
        add(Do::kSclRelease);
        add(Do::kWaitSclHigh);
        add(Do::kCheckSdaHigh);
        add(Do::kBrg);
        start_condition();
        break;
    case Seq::kStop:
        add(Do::kSdaLow);
        add(Do::kBrg);
        add(Do::kSclRelease);
        add(Do::kWaitSclHigh);
        add(Do::kBrg);
        add(Do::kSdaRelease);
        add(Do::kBrg);
        add(Do::kCheckSdaHigh);
        break;
    case Seq::kTransmit:
        add(Do::kTransmitDelay);
        add(Do::kTrstatSet);
        add(Do::kSclLow);
        for (int bit = 7; bit >= 0; --bit) {
            add(Do::kSdaBit, static_cast<uint8_t>(bit));
            add(Do::kBrg);
            add(Do::kSclRelease);
            add(Do::kWaitSclHigh);
            add(Do::kCheckBit, static_cast<uint8_t>(bit));
            add(Do::kBrg);
            add(Do::kSclLow);
        }
        add(Do::kTbfClear);
        add(Do::kSdaRelease);
        add(Do::kBrg);
        add(Do::kSclRelease);
        add(Do::kWaitSclHigh);
        add(Do::kBrg);
        add(Do::kSampleAck);
        add(Do::kSclLow);
        break;
    case Seq::kReceive:
        shift_ = 0;
        add(Do::kSclLow);
        add(Do::kSdaRelease);
        for (int bit = 0; bit < 8; ++bit) clock(true);
        break;
    case Seq::kAcknowledge:
        add(Do::kSclLow);
        add(Do::kSdaAckdt);
        add(Do::kBrg);
        add(Do::kSclRelease);
        add(Do::kWaitSclHigh);
        add(Do::kCheckAck);
        add(Do::kBrg);
        add(Do::kSclLow);
        add(Do::kSdaRelease);
        break;
    case Seq::kNone:
        return;
    }
    add(Do::kFinish);
    run();
}

void I2cMaster::run() {
    running_ = true;
    while (seq_ != Seq::kNone) {
        const Step step = program_[pc_];
        switch (step.what) {
        case Do::kSclLow: scl_low_ = true; update_pins(); break;
        case Do::kSclRelease: scl_low_ = false; update_pins(); break;
        case Do::kSdaLow: sda_low_ = true; update_pins(); break;
        case Do::kSdaRelease: sda_low_ = false; update_pins(); break;
        case Do::kSdaBit: sda_low_ = !((shift_ >> step.bit) & 1u); update_pins(); break;
        case Do::kSdaAckdt: sda_low_ = !(con_ & kAckdt); update_pins(); break;
        case Do::kWaitSclHigh:
            if (!line_scl()) {
                waiting_ = true;
                running_ = false;
                return;
            }
            break;
        case Do::kCheckFree:
            if (!line_scl() || !line_sda()) {
                collide(seq_ == Seq::kStart ? "start" : "repeated start", !line_scl() ? "SCL low" : "SDA low");
                continue;
            }
            break;
        case Do::kCheckSdaHigh:
            if (!line_sda()) {
                collide(seq_ == Seq::kStop ? "stop" : "repeated start", "SDA held low");
                continue;
            }
            break;
        case Do::kCheckBit:
            if (((shift_ >> step.bit) & 1u) && !line_sda()) {
                collide("a byte", "a 1 sent while SDA is held low: arbitration lost");
                continue;
            }
            break;
        case Do::kCheckAck:
            if ((con_ & kAckdt) && !line_sda()) {
                collide("the acknowledge", "not-acknowledge sent while SDA is held low");
                continue;
            }
            break;
        case Do::kBrg:
            ++pc_;
            schedule(at_ + brg_cycles());
            running_ = false;
            return;
        case Do::kSampleBit: shift_ = static_cast<uint8_t>((shift_ << 1) | (line_sda() ? 1u : 0u)); break;
        case Do::kSampleAck: stat_ = line_sda() ? (stat_ | kAckstat) : (stat_ & ~kAckstat); break;
        case Do::kTransmitDelay:
            if (transmit_start_delay_ == 0) break;
            ++pc_;
            schedule(at_ + transmit_start_delay_ * engine().pb_divisor());
            running_ = false;
            return;
        case Do::kTrstatSet: stat_ |= kTrstat; break;
        case Do::kTbfClear: stat_ &= ~kTbf; break;
        case Do::kFinish: finish(); continue;
        }
        ++pc_;
    }
    running_ = false;
}

void I2cMaster::finish() {
    switch (seq_) {
    case Seq::kStart:
    case Seq::kRestart:
        con_ &= ~(kSen | kRsen);
        stat_ = (stat_ | kStart) & ~kStop;
        break;
    case Seq::kStop:
        con_ &= ~kPen;
        stat_ = (stat_ | kStop) & ~kStart;
        break;
    case Seq::kTransmit:
        stat_ &= ~kTrstat;
        break;
    case Seq::kReceive:
        con_ &= ~kRcen;
        if (stat_ & kRbf) {
            stat_ |= kI2cov;   // the previous byte was never read: the new one is lost
            log("receive overflow: I2C1RCV not read before the next byte (I2COV)");
        } else {
            rcv_ = shift_;
            stat_ |= kRbf;
        }
        break;
    case Seq::kAcknowledge:
        con_ &= ~kAcken;
        break;
    case Seq::kNone:
        break;
    }
    seq_ = Seq::kNone;
    finished_at_ = at_;
    intc_.raise(kIrqI2C1M);
}

void I2cMaster::collide(const char *during, const char *why) {
    char text[160];
    std::snprintf(text, sizeof text, "bus collision during %s (%s): BCL set, module idle", during, why);
    log(text);
    cancel();
    seq_ = Seq::kNone;
    program_.clear();
    pc_ = 0;
    waiting_ = false;
    con_ &= ~kSequenceBits;
    stat_ = (stat_ | kBcl) & ~(kTbf | kTrstat);
    scl_low_ = sda_low_ = false;
    update_pins();
    finished_at_ = at_;
    intc_.raise(kIrqI2C1B);
}

void I2cMaster::on_event(Cycles now) {
    at_ = now;
    if (seq_ != Seq::kNone && !running_) run();
}

void I2cMaster::switch_off() {
    if (seq_ != Seq::kNone) log("module switched off during a sequence: abandoned");
    cancel();
    seq_ = Seq::kNone;
    waiting_ = false;
    con_ &= ~kSequenceBits;
    stat_ &= kSoftwareClearable;
    scl_low_ = sda_low_ = false;
}

// ---------------------------------------------------------------- registers

uint32_t I2cMaster::read(uint32_t address, bool peek) {
    switch (address - base_) {
    case kCon: return con_;
    case kStat: return stat_;
    case kAdd: return add_;
    case kMsk: return msk_;
    case kBrg: return brg_;
    case kTrn: return trn_;
    case kRcv:
        if (!peek) stat_ &= ~kRbf;
        return rcv_;
    default: return Model::read(address, peek);
    }
}

void I2cMaster::write(uint32_t address, uint32_t value) {
    char text[120];
    at_ = engine().now();
    switch (address - base_) {
    case kCon: {
        const uint32_t old = con_;
        const uint32_t requested = value & kConWritable;
        // Sequence bits are cleared by the module only; software starts them.
        con_ = (requested & ~kSequenceBits) | (old & kSequenceBits);
        if (!on()) {
            if (old & kOn) switch_off();
            if (requested & ~old & kSequenceBits) log("I2C1CON sequence bit set with the module off: ignored");
            update_pins();
            return;
        }
        if (!(old & kOn)) {
            scl_low_ = sda_low_ = false;   // the module takes the pins, released
            update_pins();
        }
        uint32_t newly = requested & ~old & kSequenceBits;
        if (!newly) return;
        if (busy()) {
            std::snprintf(text, sizeof text, "I2C1CON 0x%02X set while the module is busy: ignored", newly);
            log(text);
            return;
        }
        uint32_t bit = newly & (~newly + 1);   // the lowest one; the data sheet allows one at a time
        if (newly != bit) {
            std::snprintf(text, sizeof text, "I2C1CON: several sequence bits set at once (0x%02X): only %s started",
                          newly, sequence_name(bit));
            log(text);
        }
        con_ |= bit;
        begin(bit == kSen ? Seq::kStart : bit == kRsen ? Seq::kRestart : bit == kPen ? Seq::kStop
              : bit == kRcen ? Seq::kReceive : Seq::kAcknowledge);
        return;
    }
    case kStat:
        // Only BCL, IWCOL and I2COV can be written, and only to 0.
        stat_ &= ~(kSoftwareClearable & ~value);
        return;
    case kAdd: add_ = value & 0x3FFu; return;
    case kMsk: msk_ = value & 0x3FFu; return;
    case kBrg:
        brg_ = value & 0xFFFu;
        if (brg_ < 2) log("I2C1BRG below 2: not supported by the module");
        return;
    case kTrn:
        if (busy()) {
            stat_ |= kIwcol;
            log("I2C1TRN written while the module is busy: write collision (IWCOL), byte dropped");
            return;
        }
        trn_ = value & 0xFFu;
        if (!on()) {
            log("I2C1TRN written with the module off: nothing sent");
            return;
        }
        shift_ = static_cast<uint8_t>(trn_);
        stat_ |= kTbf;   // TRSTAT once the byte starts
        begin(Seq::kTransmit);
        return;
    case kRcv:
        log("write to I2C1RCV, a read-only register: ignored");
        return;
    default:
        Model::write(address, value);
    }
}

}  // namespace tesmar::sim
