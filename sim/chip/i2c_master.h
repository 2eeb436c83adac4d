// I2C1 as a bus master, from the PIC32MX3xx/4xx data sheet.
//
// Registers (each but I2C1RCV with CLR/SET/INV companions):
//   I2C1CON   ON(15) SIDL(13) SCLREL(12) STRICT(11) A10M(10) DISSLW(9) SMEN(8)
//             GCEN(7) STREN(6) ACKDT(5) ACKEN(4) RCEN(3) PEN(2) RSEN(1) SEN(0);
//             reset 0x1000. The five sequence bits are set by software and
//             cleared by the module when their sequence is done.
//   I2C1STAT  ACKSTAT(15) TRSTAT(14) BCL(10) GCSTAT(9) ADD10(8) IWCOL(7)
//             I2COV(6) D_A(5) P(4) S(3) R_W(2) RBF(1) TBF(0); software can only
//             clear BCL, IWCOL and I2COV.
//   I2C1ADD, I2C1MSK  slave address and mask (10 bits), kept but unused.
//   I2C1BRG   baud rate reload (12 bits).
//   I2C1TRN   writing it sends the byte; I2C1RCV holds the last byte received
//             (reading it clears RBF).
//
// Bit timing: SCL low time and high time are each TBRG = (I2C1BRG + 2) PBCLK
// cycles (data sheet, master-mode bus timing IM10/IM11), so at BRG = 2000 and
// a 40 MHz PBCLK a bit takes 100.1 us (9.99 kHz). Sequences, in TBRG:
//   start (SEN)      2: SDA falls, then SCL falls
//   repeated start   3: SDA released, SCL released, SDA falls, SCL falls
//   stop (PEN)       3: SDA low, SCL released, SDA released
//   transmit (TRN)  18: 8 data bits and the acknowledge bit (ACKSTAT)
//   receive (RCEN)  16: 8 bits into I2C1RCV, RBF set, SCL held low after
//   acknowledge     2: ACKDT on SDA for one clock (ACKEN)
// Whenever the module releases SCL it waits until the line is really high
// (clock stretching) before it counts the high time, so a device holding SCL
// low stops every sequence until it lets go. Each finished sequence or byte
// sets the master interrupt flag.
//
// A byte, as the family reference manual's master transmission timing
// diagram gives it: the write of I2C1TRN sets TBF; the module then starts
// the byte (its baud-rate generator starts, the MSB goes on SDA, SCL stays
// low) and sets TRSTAT; TBF falls with SCL at the end of the 8th clock and
// TRSTAT at the end of the 9th (the acknowledge clock). The diagram draws
// TRSTAT rising after TBF without a figure for the gap: the model takes
// kTransmitStartDelay (2 PBCLK cycles), and tests may stretch it
// (set_transmit_start_delay) to show that a driver does not rely on it. A
// driver that waits for the byte must watch TBF as well as TRSTAT.
//
// Bus collisions (BCL), as the family reference manual's I2C chapter gives
// them: a start finding SCL or SDA low, at its beginning or one TBRG later
// (so SEN while the module itself holds SCL low, right after a byte,
// collides: a start between bytes is a repeated start, RSEN); a repeated
// start finding SDA low when it releases SCL or after the high time; a 1
// sent (a data bit, or the not-acknowledge of ACKDT = 1) while a device
// holds SDA low, which loses arbitration; a stop whose SDA stays low. The
// module then sets BCL, clears the sequence bit, TBF and TRSTAT, lets both
// lines go, is idle at once (ACKSTAT keeps the value of an earlier byte) and
// raises the bus collision interrupt flag; each collision is logged.
//
// Not modelled: slave mode, 10-bit addressing, SMBus levels. Writing
// I2C1TRN or setting a sequence bit while a sequence or byte is in progress
// is refused: I2C1TRN sets IWCOL and keeps its byte (TBF unchanged), a
// sequence bit is dropped; both are logged.
//
// Pins: when ON, the module owns RG2 (SCL1) and RG3 (SDA1) and drives them
// open-drain. When off they are port G pins: an output with latch 0 pulls
// its line low; an output with latch 1 drives it high (push-pull) unless its
// ODCG bit makes it open drain, and the bus logs the contention when a
// device pulls the line low meanwhile; an input leaves the line to the
// pull-ups. Port G reads the lines back on RG2/RG3. Switching the module off
// abandons any sequence and clears the sequence bits and the hardware status
// bits (IWCOL, I2COV and BCL stay until software clears them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chip/interrupt_controller.h"
#include "chip/io_port.h"

namespace tesmar::sim {

// The board's two-wire bus as the chip's pins see it. Both lines are open
// drain with pull-ups: a line is high unless some participant pulls it low.
class I2cLines {
public:
    virtual ~I2cLines() = default;
    // The chip's drive of the lines changed at board time `when`: pulled low,
    // driven high (a push-pull port output), or neither (released).
    virtual void chip_pulls(bool scl_low, bool sda_low, Cycles when, bool scl_high = false,
                            bool sda_high = false) = 0;
    // Line levels with every participant's pull, and without the chip's own.
    virtual bool scl() const = 0;
    virtual bool sda() const = 0;
    virtual bool scl_without_chip() const = 0;
    virtual bool sda_without_chip() const = 0;
};

class I2cMaster : public Model {
public:
    static constexpr int kSclPin = 2;   // RG2
    static constexpr int kSdaPin = 3;   // RG3

    I2cMaster(uint32_t base, InterruptController &intc, IoPort &portg);
    void attach(Engine &engine);
    // The bus that RG2/RG3 are wired to; null leaves them to the pull-ups.
    void connect(I2cLines *lines);
    // The bus reports that a line changed level.
    void lines_changed();

    bool on() const { return (con_ & (1u << 15)) != 0; }
    // True while a sequence or a byte is in progress.
    bool busy() const { return seq_ != Seq::kNone; }
    // One SCL low (or high) time in CPU cycles.
    Cycles brg_cycles() const;
    uint32_t con() const { return con_; }
    uint32_t stat() const { return stat_; }
    // Board time at which the last sequence or byte finished.
    Cycles finished_at() const { return finished_at_; }
    // PBCLK cycles from the write of I2C1TRN to the start of the byte
    // (TRSTAT set): kTransmitStartDelay unless a test stretches it (kept
    // across resets: it stands for the silicon, not for its state).
    static constexpr Cycles kTransmitStartDelay = 2;
    void set_transmit_start_delay(Cycles pbclk_cycles) { transmit_start_delay_ = pbclk_cycles; }

    void reset() override;
    void on_event(Cycles now) override;
    uint32_t read(uint32_t address, bool peek) override;
    void write(uint32_t address, uint32_t value) override;

private:
    enum class Seq { kNone, kStart, kRestart, kStop, kTransmit, kReceive, kAcknowledge };
    enum class Do : uint8_t {
        kSclLow, kSclRelease, kSdaLow, kSdaRelease, kSdaBit, kSdaAckdt,
        kWaitSclHigh, kCheckFree, kCheckSdaHigh, kCheckBit, kCheckAck, kBrg, kSampleBit, kSampleAck,
        kTransmitDelay, kTrstatSet, kTbfClear, kFinish
    };
    struct Step {
        Do what;
        uint8_t bit = 0;
    };

    void begin(Seq seq);
    void run();
    void finish();
    // A bus collision: BCL, the module idle, the lines released.
    void collide(const char *during, const char *why);
    void switch_off();
    void log(const std::string &text);
    // The chip's pull on the lines (module or port G) to the bus, and the
    // lines' levels back to port G's inputs.
    void update_pins();
    void reflect_lines();
    bool line_scl() const;
    bool line_sda() const;

    uint32_t base_;
    InterruptController &intc_;
    IoPort &portg_;
    Subscription portg_pins_, portg_writes_;   // the module drives port G's pins while it is off
    I2cLines *lines_ = nullptr;

    uint32_t con_ = 0, stat_ = 0, add_ = 0, msk_ = 0, brg_ = 0, trn_ = 0, rcv_ = 0;

    Seq seq_ = Seq::kNone;
    std::vector<Step> program_;
    size_t pc_ = 0;
    bool waiting_ = false;      // for a line to go high
    bool running_ = false;
    uint8_t shift_ = 0;         // byte being sent or received
    bool scl_low_ = false, sda_low_ = false;          // the module's own drive
    bool pulled_scl_ = false, pulled_sda_ = false;    // what the bus was told
    bool driven_scl_ = false, driven_sda_ = false;    // high, by a push-pull port output
    bool updating_pins_ = false;
    Cycles transmit_start_delay_ = kTransmitStartDelay;   // PBCLK cycles
    Cycles at_ = 0;             // board time of the step being carried out
    Cycles finished_at_ = 0;
};

}  // namespace tesmar::sim
