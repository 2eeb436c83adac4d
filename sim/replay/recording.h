// A recording of a run of the virtual board: what made the run (the image,
// the back end, its reset state, the EEPROM's and the clock's contents, the
// options that schedule inputs) and every input from outside with the board
// time it entered. Replaying it runs the same image to the same result, byte
// for byte. The file format is described in docs/recording.md; in short:
//
//   magic "TESMARRC", format version (1 byte), then records, each a tag
//   byte, a length (LEB128) and that many bytes:
//     'H' the header (once, first): fields, each an id, a length and bytes
//     'I' the inputs entered at the end of one run slice (and a change of
//         the run slices' length)
//     'E' the end: the board time at which the run ended
//
// Records are written whole, one run slice at a time, and flushed: a run
// that crashes leaves every slice before the crash readable.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace tesmar::sim {

// One input from outside the board.
struct Input {
    enum Kind : uint8_t {
        kPortBytes = 1,   // `number`: port 1 or 2; `data`: bytes into the port's far end, at the line's pace
        kLogNote = 2,     // `data`: the source, `text`: a line for the event log (a host's notice)
        kFault = 3,       // `number`: 1 on, 0 off; `data`: the fault's name (tesmar-sim's fault table)
        kReset = 4,       // `data`: the cause (the reset button)
        kPowerCut = 5,    // `number`: cycles the board stays off
        kModem = 6,       // the modem bridge's clients (tesmar-sim's modem bridge): `number` event and client, `data`
        // Not an input: from board time `at` on, each run slice is `number`
        // cycles long (each runs Engine::run_until(now + number)), until the
        // next such record; written only when the length changes.
        // The native back end's idle-loop skipping jumps no further than the
        // end of a run, and a loop that only looks idle (one that counts in
        // RAM) ends where the runs ended; a replay stops where the recorded
        // run stopped, so that it repeats even that.
        kSlices = 7,
        kLastKind = kSlices,
    };
    Cycles at = 0;   // board time it entered
    Kind kind = kPortBytes;
    uint64_t number = 0;
    std::string data;
    std::string text;
    bool operator==(const Input &o) const {
        return at == o.at && kind == o.kind && number == o.number && data == o.data && text == o.text;
    }
};

// What makes a run, besides its inputs.
struct RecordingHeader {
    static constexpr const char *kNative = "native";
    static constexpr const char *kInstructionSet = "instruction-set";
    std::string image;           // as the run named it (a built-in name or a path)
    std::string image_sha256;    // of the ELF file, or of the host image's shared object
    std::string backend;         // kNative or kInstructionSet
    uint64_t reset_seed = 1;
    bool precise = false;
    std::array<uint8_t, 8192> eeprom{};   // the EEPROM at the start
    std::array<uint8_t, 64> clock{};      // the real-time clock's registers at the start
    // Options of the run that schedule inputs or change the board, as given
    // ("--send=2@1s:A", "--fault=power-cut@2s", "--modem"); the program that
    // replays reads them with its own parser.
    std::vector<std::string> options;
    // What the event log held before the run began (source, text): the
    // EEPROM file's notes, which a replay puts in its log first.
    std::vector<std::pair<std::string, std::string>> notes;
    bool operator==(const RecordingHeader &o) const {
        return image == o.image && image_sha256 == o.image_sha256 && backend == o.backend &&
               reset_seed == o.reset_seed && precise == o.precise && eeprom == o.eeprom && clock == o.clock &&
               options == o.options && notes == o.notes;
    }
};

struct Recording {
    static constexpr uint8_t kVersion = 1;
    static constexpr char kMagic[9] = "TESMARRC";

    RecordingHeader header;
    std::vector<Input> inputs;   // in the order they entered
    std::optional<Cycles> end;   // absent: the run that wrote it did not finish

    // The whole file.
    std::string encode() const;
    // Reads a file's bytes; nullopt with *error saying where it broke.
    static std::optional<Recording> decode(const std::string &bytes, std::string *error);
    static std::optional<Recording> load(const std::string &path, std::string *error);
    // Board time of the last thing recorded: the end, else the last input.
    Cycles last_time() const;
};

// Writes a recording as the run goes: the header at once, the inputs one
// run slice at a time, the end when the run ends. Each write is flushed.
class RecordingWriter {
public:
    RecordingWriter() = default;
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter &) = delete;
    RecordingWriter &operator=(const RecordingWriter &) = delete;

    // Creates or truncates `path` and writes the header; false with *error.
    bool open(const std::string &path, const RecordingHeader &header, std::string *error);
    bool is_open() const { return file_ != nullptr; }
    // One slice's inputs (nothing for none); false once a write has failed.
    bool write_inputs(const std::vector<Input> &inputs, Cycles previous_time);
    bool write_end(Cycles end);
    bool close();
    const std::string &error() const { return error_; }

private:
    bool put(const std::string &record);
    FILE *file_ = nullptr;
    std::string path_, error_;
};

// The records' payloads (also used by tests to build damaged files).
namespace recording_format {
std::string header_record(const RecordingHeader &header);
// Times are written as the difference from `previous_time`, the time of the
// input before (0 for the first).
std::string inputs_record(const std::vector<Input> &inputs, Cycles previous_time);
std::string end_record(Cycles end);
void put_varint(std::string *out, uint64_t value);
}  // namespace recording_format

}  // namespace tesmar::sim
