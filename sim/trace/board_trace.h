// A logic-analyser trace of a whole board: the pins and lines a probe would
// clip onto, written as a VCD file in board time while the board runs.
//
//   U1TX  UART1 TX pin, the transceiver's driver input (DI)
//   U1RX  UART1 RX pin, the transceiver's receiver output (RO). The receiver
//         is never switched off, so this is what the RS-485 bus carries,
//         the board's own bytes included while RF1 is high; only the
//         "missing echo" fault makes it differ from the bus.
//   RF1   RS-485 driver enable
//   U2TX  UART2 TX pin (port 2, towards the console or modem)
//   U2RX  UART2 RX pin
//   SCL   I2C clock, SDA  I2C data (the wired-AND bus levels)
//   RB3   heartbeat LED, RB4  second LED
//   RF0   EEPROM write protect
//
// Times are board time at a 1 ns timescale (a CPU cycle is 12.5 ns at
// 80 MHz). Edges are written as board time advances: flush() after each run
// slice, and the tracer flushes by itself once edges lag the newest one by a
// few milliseconds, so a long run streams to disk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/observers.h"

namespace tesmar::sim {

class Board;
class VcdWriter;

struct TraceOptions {
    std::vector<std::string> signals;   // empty: every signal
    uint64_t from_ns = 0;               // window of board time, [from, to)
    std::optional<uint64_t> to_ns;
};

class BoardTrace {
public:
    // The signal names, in the order the file declares them.
    static const std::vector<std::string> &signal_names();
    // Empty when every name is known, else a message naming the first unknown one.
    static std::string check_signals(const std::vector<std::string> &names);

    // Powers the board on (without running it) so that the clock is known,
    // opens the file and hooks the signals. Check ok() before running.
    BoardTrace(Board &board, const std::string &path, const TraceOptions &options = {});
    ~BoardTrace();
    BoardTrace(const BoardTrace &) = delete;
    BoardTrace &operator=(const BoardTrace &) = delete;

    bool ok() const;
    const std::string &error() const;
    // The first failed write ("trace file 'x' not written: reason"), or "".
    const std::string &write_error() const;
    // Writes every edge up to the board's present.
    void flush();
    // Writes the rest and closes the file (also done by the destructor; the
    // board may run on without the trace).
    void finish();
    // Edges reported for a time already written out; written at that time
    // instead (none are expected: models report edges as they happen).
    uint64_t late_edges() const { return late_; }

private:
    void change(int signal, bool level, Cycles when);
    Board &board_;
    std::unique_ptr<VcdWriter> writer_;
    Cycles flushed_ = 0;
    Cycles newest_ = 0;
    Cycles lag_;
    uint64_t late_ = 0;
    bool open_ = true;
    // The listeners on the board's signals, which point to this tracer.
    std::vector<Subscription> subscriptions_;
};

}  // namespace tesmar::sim
