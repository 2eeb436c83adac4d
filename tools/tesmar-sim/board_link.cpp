#include "board_link.h"

#include <cinttypes>
#include <cstdio>
#include <stdexcept>

#ifdef TESMAR_HAVE_ISS
#include "iss/iss_cpu.h"
#include "iss/stack_report.h"
#endif

namespace tesmar::cli {

namespace {

// The chip image's part of the summary: the CPU's figures and each thread's
// stack in chip RAM beside the chip build's worst case.
std::string chip_image_summary(sim::Board &board, const sim::StackReport *stacks) {
    std::string out;
#ifdef TESMAR_HAVE_ISS
    char line[256];
    const sim::IssStats &st = board.iss()->stats();
    const sim::IssCpu &cpu = *board.iss();
    std::snprintf(line, sizeof line,
                  "instruction-set CPU (%s interrupts, reset seed %" PRIu64 "): %" PRIu64 " instructions, %" PRIu64
                  " interrupts (%" PRIu64 " in delay slots), %" PRIu64 " exceptions, %" PRIu64 " waits, %" PRIu64
                  " polling-loop skips, %" PRIu64 " data reads from flash\n",
                  cpu.precise() ? "precise" : "block-start", cpu.reset_seed(), st.instructions, st.interrupts,
                  st.delay_slot_interrupts, st.exceptions, st.waits, st.loops_skipped, st.flash_reads);
    out += line;
    if (!board.iss()->fault().empty()) out += "CPU stopped: " + board.iss()->fault() + "\n";
    sim::StackReport none;
    none.problem = "no stack report";
    out += sim::stack_table(board.engine.thread_stats(), stacks ? *stacks : none);
#else
    (void)board;
    (void)stacks;
#endif
    return out;
}

}  // namespace

std::string load_table_text(const std::vector<sim::CpuLoad> &load, sim::Cycles board_cycles) {
    std::string out = "CPU load (board cycles per thread and interrupt handler):\n";
    char line[256];
    std::snprintf(line, sizeof line, "  %-36s %16s %8s\n", "thread or handler", "cycles", "%");
    out += line;
    sim::Cycles sum = 0;
    auto row = [&](const std::string &name, sim::Cycles cycles) {
        const double percent = board_cycles ? 100.0 * static_cast<double>(cycles) / static_cast<double>(board_cycles) : 0.0;
        std::snprintf(line, sizeof line, "  %-36s %16" PRIu64 " %8.2f\n", name.c_str(), static_cast<uint64_t>(cycles),
                      percent);
        out += line;
    };
    for (const sim::CpuLoad &l : load) {
        row(l.name, l.cycles);
        sum += l.cycles;
    }
    row("total", sum);
    return out;
}

void inject_at(sim::Board &board, int port, sim::Cycles at, const std::string &bytes) {
    board.serial.far_end(port).send(bytes, at);
}

bool has_communicator(sim::Board &board) {
    // The entry of the communicator's thread, comunicador() (C++ linkage).
    return board.symbol("_Z11comunicadorv") != nullptr;
}

sim::Subscription on_board_transmit(sim::Board &board, int port, std::function<void(uint8_t)> fn) {
    return board.serial.far_end(port).observe_chars([fn = std::move(fn)](const sim::SerialEndpoint::Heard &h) {
        fn(static_cast<uint8_t>(h.value));
    });
}

void attach_eeprom(sim::Board &board, const std::string &path) {
    std::string error;
    if (!board.i2c.eeprom().attach_file(path, &error)) throw std::runtime_error(error);
}

std::string summary_text(sim::Board &board, const sim::StackReport *stacks, sim::SerialEndpoint *port2) {
    std::string out;
    char line[256];
    sim::Engine &e = board.engine;
    std::snprintf(line, sizeof line, "boots %u:", e.boots());
    out += line;
    out += " power-on";
    for (const std::string &cause : e.reset_causes()) out += ", " + cause;
    out += "\n";
    for (int p = 1; p <= 2; ++p) {
        sim::SerialEndpoint &end = p == 2 && port2 ? *port2 : board.serial.far_end(p);
        std::snprintf(line, sizeof line, "port %d: %llu bytes from the board, %llu bytes to the board\n", p,
                      static_cast<unsigned long long>(end.heard_count()), static_cast<unsigned long long>(end.sent_count()));
        out += line;
    }
    std::snprintf(line, sizeof line, "LED RB3 toggled %u times, LED RB4 toggled %u times\n",
                  board.chip.portb.toggles(3), board.chip.portb.toggles(4));
    out += line;
    if (!board.iss()) {
        out += "threads (kernel stack from the heap; host stack used by the native code):\n";
        auto host = e.thread_stats();
        for (int i = 0;; ++i) {
            tesmar_thread_info info{};
            if (!board.image().thread_info(i, &info)) break;
            std::string name = sim::Image::symbol_name(info.entry);
            size_t host_used = 0;
            for (auto &h : host)
                if (h.context == info.context) host_used = h.host_stack_used;
            std::snprintf(line, sizeof line, "  %-14s priority %2u  stack %4u bytes  host stack used %6zu bytes\n",
                          name.c_str(), info.priority, info.stack_size, host_used);
            out += line;
        }
    } else {
        out += chip_image_summary(board, stacks);
    }
    if (std::vector<sim::CpuLoad> load = e.cpu_load(); !load.empty())
        out += load_table_text(load, e.now());
    else if (board.iss())
        out += "CPU load: with --profile (a chip image's load comes from its profile)\n";
    if (e.unmodelled_accesses())
        out += "unmodelled register accesses: " + std::to_string(e.unmodelled_accesses()) + " (see the log)\n";
    return out;
}

}  // namespace tesmar::cli
