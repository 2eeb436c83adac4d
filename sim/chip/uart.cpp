#include "chip/uart.h"

#include <algorithm>
#include <cstdio>

namespace tesmar::sim {

namespace {
constexpr uint32_t kMode = 0x00, kSta = 0x10, kTxreg = 0x20, kRxreg = 0x30, kBrg = 0x40;

// UxMODE: ON FRZ SIDL IREN RTSMD - UEN<1:0> WAKE LPBACK ABAUD RXINV BRGH PDSEL<1:0> STSEL
constexpr uint32_t kModeWritable = 0xFBFFu;
constexpr uint32_t kModeUnmodelled = 0x13F0u;   // IREN, UEN, WAKE, LPBACK, ABAUD, RXINV
// UxSTA: ADM_EN ADDR<7:0> UTXISEL<1:0> UTXINV URXEN UTXBRK UTXEN - - URXISEL<1:0> ADDEN
constexpr uint32_t kStaWritable = 0x01FFFCE0u;
constexpr uint32_t kStaUnmodelled = 0x01002820u;   // ADM_EN, UTXINV, UTXBRK, ADDEN

constexpr uint32_t kUtxiselEach = 0, kUtxiselDone = 1, kUtxiselEmpty = 2;
}  // namespace

Uart::Uart(std::string name, uint32_t base, int irq_error, InterruptController &intc)
    : Model(std::move(name)), base_(base), irq_error_(irq_error), intc_(intc) {
    receiver_.set_enabled(false);
}

void Uart::attach(Engine &engine) {
    engine.add_model(this);
    engine.map_register(base_ + kMode, this, kWithSetClrInv);
    engine.map_register(base_ + kSta, this, kWithSetClrInv);
    engine.map_register(base_ + kTxreg, this, kPlain);
    engine.map_register(base_ + kRxreg, this, kReadHasEffect);
    engine.map_register(base_ + kBrg, this, kWithSetClrInv);
}

// ---------------------------------------------------------------- state

uint32_t Uart::status() const {
    uint32_t s = sta_;
    if (tx_fifo_.size() == kFifoDepth) s |= kUtxbf;
    if (tx_fifo_.empty() && !transmitter_.busy()) s |= kTrmt;
    if (!receiver_.busy()) s |= kRidle;
    if (!rx_fifo_.empty()) {
        s |= kUrxda;
        if (rx_fifo_.front().perr) s |= kPerr;
        if (rx_fifo_.front().ferr) s |= kFerr;
    }
    if (oerr_) s |= kOerr;
    return s;
}

Cycles Uart::bit_cycles() const {
    uint64_t per_bit = (mode_ & kBrgh) ? 4 : 16;
    return per_bit * (uint64_t{brg_} + 1) * engine().pb_divisor();
}

double Uart::baud() const { return static_cast<double>(engine().sysclk_hz()) / static_cast<double>(bit_cycles()); }

FrameFormat Uart::format() const {
    FrameFormat f;
    uint32_t pdsel = (mode_ >> 1) & 3u;
    f.data_bits = pdsel == 3 ? 9 : 8;
    f.parity = pdsel == 1 ? FrameFormat::kEven : pdsel == 2 ? FrameFormat::kOdd : FrameFormat::kNone;
    f.stop_bits = (mode_ & 1u) ? 2 : 1;
    return f;
}

std::string Uart::describe() const {
    if (!on()) return "";
    char buf[128];
    std::snprintf(buf, sizeof buf, "on: %.1f baud (BRG %u, BRGH %u), %s, transmitter %s, receiver %s", baud(), brg_,
                  (mode_ & kBrgh) ? 1u : 0u, format().name(), (sta_ & kUtxen) ? "on" : "off",
                  (sta_ & kUrxen) ? "on" : "off");
    return buf;
}

void Uart::note(const std::string &text) { engine().log().add(engine().now(), name(), text); }

void Uart::report_unmodelled(uint32_t before, uint32_t after, uint32_t bits, const char *what) {
    uint32_t newly = after & ~before & bits;
    if (!newly) return;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s bits 0x%08X set: not modelled", what, newly);
    note(buf);
}

void Uart::reset() {
    mode_ = sta_ = brg_ = 0;
    tx_fifo_.clear();
    rx_fifo_.clear();
    oerr_ = false;
    last_read_ = 0;
    transmitter_.abort(engine().now());
    receiver_.set_enabled(false);
    described_.clear();
    cancel();
}

void Uart::reschedule() { schedule(std::min(transmitter_.next_time(), receiver_.next_time())); }

// ---------------------------------------------------------------- time

void Uart::on_event(Cycles now) {
    for (;;) {
        Cycles t_tx = transmitter_.next_time(), t_rx = receiver_.next_time();
        Cycles t = std::min(t_tx, t_rx);
        if (t > now) break;
        if (t_tx <= t_rx) {
            Cycles end = transmitter_.advance(t);
            if (end == kNever) continue;
            if (!tx_fifo_.empty()) load_shift_register(end);
            else if (((sta_ & kUtxisel) >> 14) == kUtxiselDone) raise_tx();
        } else {
            FrameReceiver::Frame f;
            if (receiver_.advance(t, &f)) character_received(f);
        }
    }
    reschedule();
}

void Uart::load_shift_register(Cycles when) {
    uint16_t value = tx_fifo_.front();
    tx_fifo_.pop_front();
    transmitter_.start(value, format(), static_cast<double>(bit_cycles()), when);
    ++sent_;
    engine().log().add(when, name(), "tx " + describe_byte(value));
    uint32_t sel = (sta_ & kUtxisel) >> 14;
    if (sel == kUtxiselEach || (sel == kUtxiselEmpty && tx_fifo_.empty())) raise_tx();
}

void Uart::rx_input(bool level, Cycles when) {
    rx_.set(level, when);
    receiver_.input(level, when);
    reschedule();
}

void Uart::character_received(const FrameReceiver::Frame &f) {
    if (rx_fifo_.size() == kFifoDepth) {
        // The character stays in the shift register and is lost when OERR is cleared.
        oerr_ = true;
        ++overruns_;
        receiver_.set_enabled(false);
        raise_error();
        engine().log().add(f.end, name(), "receive overrun: " + describe_byte(f.value) +
                                              " lost; reception stops until OERR is cleared");
        return;
    }
    rx_fifo_.push_back(RxChar{f.value, f.framing_error, f.parity_error});
    ++received_;
    std::string text = "rx " + describe_byte(f.value);
    if (f.framing_error) {
        ++framing_errors_;
        text += " framing error";
    }
    if (f.parity_error) text += " parity error";
    engine().log().add(f.end, name(), text);
    uint32_t sel = (sta_ & kUrxisel) >> 6;
    size_t held = rx_fifo_.size();
    if (sel < 2 || (sel == 2 && held == 3) || (sel == 3 && held == 4)) raise_rx();
    if (f.framing_error || f.parity_error) raise_error();
}

// ---------------------------------------------------------------- registers

uint32_t Uart::read(uint32_t address, bool peek) {
    switch (address - base_) {
    case kMode: return mode_;
    case kSta: return status();
    case kRxreg: return read_rxreg(peek);
    case kBrg: return brg_;
    default: return 0;   // UxTXREG reads as 0
    }
}

uint32_t Uart::read_rxreg(bool peek) {
    if (rx_fifo_.empty()) {
        if (!peek) note("read of U" + std::string(1, name().back()) + "RXREG with the receive buffer empty");
        return last_read_;
    }
    uint16_t value = rx_fifo_.front().value;
    if (!peek) {
        rx_fifo_.pop_front();
        last_read_ = value;
    }
    return value;
}

void Uart::write(uint32_t address, uint32_t value) {
    switch (address - base_) {
    case kMode: write_mode(value); break;
    case kSta: write_status(value); break;
    case kTxreg: write_txreg(value); break;
    case kBrg: {
        bool tx = tx_enabled();
        brg_ = value & 0xFFFFu;
        settings_changed(tx);
        break;
    }
    default: note("write to the read-only receive register ignored"); break;
    }
}

void Uart::write_mode(uint32_t value) {
    bool tx = tx_enabled();
    uint32_t before = mode_;
    mode_ = value & kModeWritable;
    report_unmodelled(before, mode_, kModeUnmodelled, "UxMODE");
    if ((before & kOn) && !on()) {
        // Switching the UART off resets both directions.
        tx_fifo_.clear();
        rx_fifo_.clear();
        oerr_ = false;
    }
    settings_changed(tx);
}

void Uart::write_status(uint32_t value) {
    bool tx = tx_enabled();
    uint32_t before = sta_;
    sta_ = value & kStaWritable;
    report_unmodelled(before, sta_, kStaUnmodelled, "UxSTA");
    if ((sta_ & kUtxisel) == kUtxisel && (before & kUtxisel) != kUtxisel) note("UTXISEL = 11 is reserved");
    // OERR can only be cleared; clearing it empties the receive buffer.
    if (oerr_ && !(value & kOerr)) {
        oerr_ = false;
        rx_fifo_.clear();
        note("OERR cleared: receive buffer emptied, reception resumes");
    }
    settings_changed(tx);
}

void Uart::write_txreg(uint32_t value) {
    std::string reg = "U" + std::string(1, name().back()) + "TXREG";
    if (!on()) {
        note("write to " + reg + " while the UART is off: byte lost");
        return;
    }
    if (tx_fifo_.size() == kFifoDepth) {
        note("write to " + reg + " with the transmit buffer full: byte lost");
        return;
    }
    tx_fifo_.push_back(static_cast<uint16_t>(value & (format().data_bits == 9 ? 0x1FFu : 0xFFu)));
    if (tx_enabled() && !transmitter_.busy()) load_shift_register(engine().now());
    reschedule();
}

void Uart::settings_changed(bool tx_was) {
    Cycles now = engine().now();
    bool tx_is = tx_enabled(), rx_is = rx_enabled();
    if (tx_was && !tx_is) {
        tx_fifo_.clear();
        if (transmitter_.busy()) transmitter_.abort(now);
    }
    receiver_.configure(format(), static_cast<double>(bit_cycles()));
    receiver_.set_enabled(rx_is && !oerr_);
    if (!tx_was && tx_is) {
        if (((sta_ & kUtxisel) >> 14) != kUtxiselDone) raise_tx();   // the buffer is empty
        if (!tx_fifo_.empty()) load_shift_register(now);
    }
    std::string d = describe();
    if (d != described_) {
        note(d.empty() ? "off" : d);
        described_ = d;
    }
    reschedule();
}

}  // namespace tesmar::sim
