#include "trace/board_trace.h"

#include <algorithm>

#include "board.h"
#include "trace/vcd_writer.h"

namespace tesmar::sim {

namespace {

constexpr uint32_t kResolutionPs = 1000;   // 1 ns
constexpr int kRf0 = 0, kRf1 = 1, kRb3 = 3, kRb4 = 4;

}  // namespace

const std::vector<std::string> &BoardTrace::signal_names() {
    static const std::vector<std::string> names = {"U1TX", "U1RX", "RF1", "U2TX", "U2RX",
                                                   "SCL",  "SDA",  "RB3", "RB4",  "RF0"};
    return names;
}

std::string BoardTrace::check_signals(const std::vector<std::string> &names) {
    const auto &known = signal_names();
    for (const std::string &n : names) {
        if (std::find(known.begin(), known.end(), n) != known.end()) continue;
        std::string list;
        for (const std::string &k : known) list += (list.empty() ? "" : ", ") + k;
        return "unknown trace signal '" + n + "' (known: " + list + ")";
    }
    return {};
}

BoardTrace::BoardTrace(Board &board, const std::string &path, const TraceOptions &options) : board_(board) {
    // The configuration words set the clock at power-on; board time in
    // seconds is only known from then on.
    board.power_on();
    Engine &engine = board.engine;
    lag_ = engine.from_ns(1'000'000);
    writer_ = std::make_unique<VcdWriter>(path, engine.sysclk_hz(), kResolutionPs);
    if (!writer_->ok()) return;
    writer_->select(options.signals);
    writer_->window(engine.from_ns(options.from_ns), options.to_ns ? engine.from_ns(*options.to_ns) : kNever);

    Chip &chip = board.chip;
    I2cBus &i2c = board.i2c.bus();
    auto serial = [this](const char *name, SerialSignal &line) {
        int id = writer_->declare(name, line.level());
        subscriptions_.push_back(line.listen([this, id](bool level, Cycles when) { change(id, level, when); }));
    };
    serial("U1TX", chip.uart1.tx());
    serial("U1RX", chip.uart1.rx());
    int rf1 = writer_->declare("RF1", chip.portf.pin(kRf1));
    serial("U2TX", chip.uart2.tx());
    serial("U2RX", chip.uart2.rx());
    int scl = writer_->declare("SCL", i2c.scl());
    int sda = writer_->declare("SDA", i2c.sda());
    int rb3 = writer_->declare("RB3", chip.portb.pin(kRb3));
    int rb4 = writer_->declare("RB4", chip.portb.pin(kRb4));
    int rf0 = writer_->declare("RF0", chip.portf.pin(kRf0));

    subscriptions_.push_back(chip.portb.observe([this, rb3, rb4](int pin, bool level, Cycles when) {
        if (pin == kRb3) change(rb3, level, when);
        if (pin == kRb4) change(rb4, level, when);
    }));
    subscriptions_.push_back(chip.portf.observe([this, rf0, rf1](int pin, bool level, Cycles when) {
        if (pin == kRf0) change(rf0, level, when);
        if (pin == kRf1) change(rf1, level, when);
    }));
    // The writer drops repeated levels, so both lines can be reported on every change.
    subscriptions_.push_back(i2c.observe([this, scl, sda](bool scl_level, bool sda_level, Cycles when) {
        change(scl, scl_level, when);
        change(sda, sda_level, when);
    }));
    // The header and the levels at the start of the window.
    writer_->flush_until(engine.now());
    flushed_ = engine.now();
}

BoardTrace::~BoardTrace() { finish(); }

bool BoardTrace::ok() const { return writer_ && writer_->ok(); }

const std::string &BoardTrace::error() const { return writer_->error(); }

const std::string &BoardTrace::write_error() const { return writer_->write_error(); }

void BoardTrace::change(int signal, bool level, Cycles when) {
    if (!open_) return;
    if (when < flushed_) {
        ++late_;
        when = flushed_;
    }
    writer_->change(signal, when, level);
    // Edges can be reported a little out of order across models; keep the
    // latest millisecond pending and write out what lies before it.
    newest_ = std::max(newest_, when);
    if (newest_ > flushed_ + 2 * lag_) {
        flushed_ = newest_ - lag_;
        writer_->flush_until(flushed_);
    }
}

void BoardTrace::flush() {
    if (!open_) return;
    flushed_ = std::max(flushed_, board_.engine.now());
    writer_->flush_until(flushed_);
}

void BoardTrace::finish() {
    if (!open_) return;
    open_ = false;
    if (writer_) writer_->finish(std::max(flushed_, board_.engine.now()));
}

}  // namespace tesmar::sim
