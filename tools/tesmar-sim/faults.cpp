#include "faults.h"

#include "devices/plc_modem.h"
#include "modem_bridge.h"

#include <stdexcept>

namespace tesmar::cli {

namespace {

sim::Cycles cycles(const FaultTarget &t, uint64_t ns) { return t.board.engine.from_ns(ns); }

// A fault that is a switch of a device: on at f.at_ns, off again after
// f.duration_ns when one is given.
FaultKind device_switch(const char *name, const char *what, std::function<void(sim::Board &, bool)> set) {
    FaultKind k{name, "", what, FaultKind::kNothing, true, false, {}, {}};
    k.schedule = [set](const FaultTarget &t, const Fault &f) {
        sim::Engine &e = t.board.engine;
        sim::Board *board = &t.board;
        const sim::Cycles at = cycles(t, f.at_ns);
        e.at(at, [set, board] { set(*board, true); });
        if (f.duration_ns) e.at(at + cycles(t, *f.duration_ns), [set, board] { set(*board, false); });
    };
    k.set = [set](const FaultTarget &t, bool on) { set(t.board, on); };
    return k;
}

// A fault of the modem model: the bridge schedules it (and logs it).
FaultKind modem_switch(const char *name, const char *what, bool sim::PlcModem::*flag) {
    FaultKind k{name, "", what, FaultKind::kModem, true, false, {}, {}};
    k.schedule = [flag](const FaultTarget &t, const Fault &f) { t.bridge->schedule_fault(flag, f); };
    k.set = [flag](const FaultTarget &t, bool on) { t.bridge->modem().*flag = on; };
    return k;
}

std::vector<FaultKind> make_table() {
    std::vector<FaultKind> table = {
        device_switch("eeprom-absent", "EEPROM absent from the bus",
                      [](sim::Board &b, bool on) { b.i2c.set_eeprom_absent(on); }),
        device_switch("eeprom-silent", "EEPROM never acknowledges",
                      [](sim::Board &b, bool on) { b.i2c.set_eeprom_silent(on); }),
        device_switch("rtc-absent", "clock chip absent from the bus",
                      [](sim::Board &b, bool on) { b.i2c.set_clock_absent(on); }),
        {"scl-stuck", "@T[+D]", "a device holds SCL low", FaultKind::kNothing, true, false,
         [](const FaultTarget &t, const Fault &f) {
             t.board.i2c.hold_scl_low(cycles(t, f.at_ns), f.duration_ns ? cycles(t, *f.duration_ns) : sim::kNever);
         },
         [](const FaultTarget &t, bool on) {
             if (on) t.board.i2c.hold_scl_low(t.board.engine.now(), sim::kNever);
             else t.board.i2c.bus().hold_scl(false);
         }},
        device_switch("rs485-no-echo", "RS-485 transceiver gives no echo",
                      [](sim::Board &b, bool on) { b.serial.rs485.set_echo_missing(on); }),
        {"watchdog-starve", "@T", "root thread stops running (until the next reset)", FaultKind::kRootThread, false, true,
         [](const FaultTarget &t, const Fault &f) { t.board.engine.hang_thread(t.root_thread, cycles(t, f.at_ns)); },
         [](const FaultTarget &t, bool on) {
             if (on) t.board.engine.hang_thread(t.root_thread, t.board.engine.now());
         }},
        {"power-cut", "@T[+D]", "power off for D (default 100 ms), chip RAM lost", FaultKind::kNothing, false, false,
         [](const FaultTarget &t, const Fault &f) {
             t.board.power_cut(cycles(t, f.at_ns), cycles(t, f.duration_ns.value_or(kPowerCutDefaultNs)));
         },
         [](const FaultTarget &t, bool on) {
             if (on) t.board.power_cut(t.board.engine.now(), cycles(t, kPowerCutDefaultNs));
         }},
        modem_switch("modem-silent", "modem hears and says nothing", &sim::PlcModem::silent),
        modem_switch("modem-corrupt", "frames to the board with a wrong checksum", &sim::PlcModem::corrupt),
        modem_switch("modem-errors", "modem reports carry the error byte", &sim::PlcModem::error_reports),
        modem_switch("modem-late-report", "the frame that frees the channel comes 1.5 s late",
                     &sim::PlcModem::late_reports),
        modem_switch("modem-duplicate-report", "the frame that frees the channel is sent twice",
                     &sim::PlcModem::duplicate_reports),
        modem_switch("modem-lost-report", "the frame that frees the channel is never sent", &sim::PlcModem::lost_reports),
        modem_switch("modem-no-pause", "frames follow a releasing frame without the board's pause",
                     &sim::PlcModem::no_pause),
    };
    return table;
}

}  // namespace

const std::vector<FaultKind> &fault_kinds() {
    static const std::vector<FaultKind> table = make_table();
    return table;
}

const FaultKind *find_fault(const std::string &name) {
    for (const FaultKind &k : fault_kinds())
        if (name == k.name) return &k;
    return nullptr;
}

std::string fault_names() {
    std::string out;
    for (const FaultKind &k : fault_kinds()) out += std::string(out.empty() ? "" : ", ") + k.name;
    return out;
}

std::string fault_usage() {
    std::string out;
    for (const FaultKind &k : fault_kinds()) {
        out += std::string(out.empty() ? "" : "; ") + k.name + k.usage + ": " + k.what;
        if (k.needs == FaultKind::kModem) out += " (with --modem)";
    }
    return out;
}

void schedule_options(const Options &options, const FaultTarget &target) {
    sim::Board &board = target.board;
    for (const Injection &inj : options.sends)
        board.serial.far_end(inj.port).send(inj.bytes, board.engine.from_ns(inj.at_ns));
    for (const Fault &f : options.faults) find_fault(f.name)->schedule(target, f);
}

sim::BoardInputs::External external_inputs(const FaultTarget &target) {
    return [target](const sim::Input &in) {
        if (in.kind == sim::Input::kFault) {
            const FaultKind *kind = find_fault(in.data);
            if (!kind) throw std::runtime_error("the recording switches a fault this tesmar-sim does not know: " + in.data);
            kind->set(target, in.number != 0);
            return;
        }
        if (in.kind == sim::Input::kModem && target.bridge) {
            target.bridge->apply(in);
            return;
        }
        throw std::runtime_error("the recording holds the modem's traffic, and this run has no modem");
    };
}

std::string fault_refusal(const FaultKind &kind, bool modem, const std::string &root_thread) {
    switch (kind.needs) {
    case FaultKind::kModem:
        return modem ? "" : std::string("fault ") + kind.name + " needs --modem tcp:PORT";
    case FaultKind::kRootThread:
        return !root_thread.empty() ? ""
                                    : std::string("fault ") + kind.name +
                                          " needs the image's root thread, and this image has none (no ConfigTable "
                                          "with a named start routine)";
    case FaultKind::kNothing:
        break;
    }
    return {};
}

std::string fault_switch_refusal(const FaultKind &kind, bool on, bool modem, const std::string &root_thread,
                                 bool board_off) {
    if (std::string why = fault_refusal(kind, modem, root_thread); !why.empty()) return why;
    const std::string name = kind.name;
    if (!on && !kind.can_switch_off)
        return name + (kind.ends_with_reset ? " lasts until the next reset: press reset or power-cycle" : " ends by itself");
    if (on && board_off) return "fault " + name + ": the board is off; it powers up by itself";
    return {};
}

}  // namespace tesmar::cli
