#include "replay/recording.h"

#include <cerrno>
#include <cstring>

namespace tesmar::sim {

namespace recording_format {

namespace {

enum Field : uint8_t {
    kImage = 1,
    kImageSha256 = 2,
    kBackend = 3,
    kResetSeed = 4,
    kPrecise = 5,
    kEeprom = 6,
    kClock = 7,
    kOption = 8,
    kNote = 9,
};

void put_bytes(std::string *out, const std::string &bytes) {
    put_varint(out, bytes.size());
    *out += bytes;
}

void put_field(std::string *out, Field id, const std::string &value) {
    put_varint(out, id);
    put_bytes(out, value);
}

std::string varint_text(uint64_t v) {
    std::string s;
    put_varint(&s, v);
    return s;
}

std::string record(char tag, const std::string &payload) {
    std::string out(1, tag);
    put_varint(&out, payload.size());
    return out + payload;
}

}  // namespace

void put_varint(std::string *out, uint64_t value) {
    do {
        uint8_t b = value & 0x7F;
        value >>= 7;
        *out += static_cast<char>(b | (value ? 0x80 : 0));
    } while (value);
}

std::string header_record(const RecordingHeader &h) {
    std::string p;
    put_field(&p, kImage, h.image);
    put_field(&p, kImageSha256, h.image_sha256);
    put_field(&p, kBackend, h.backend);
    put_field(&p, kResetSeed, varint_text(h.reset_seed));
    put_field(&p, kPrecise, varint_text(h.precise ? 1 : 0));
    put_field(&p, kEeprom, std::string(h.eeprom.begin(), h.eeprom.end()));
    put_field(&p, kClock, std::string(h.clock.begin(), h.clock.end()));
    for (const std::string &o : h.options) put_field(&p, kOption, o);
    for (const auto &[source, text] : h.notes) {
        std::string note;
        put_bytes(&note, source);
        put_bytes(&note, text);
        put_field(&p, kNote, note);
    }
    return record('H', p);
}

std::string inputs_record(const std::vector<Input> &inputs, Cycles previous_time) {
    std::string p;
    for (const Input &in : inputs) {
        p += static_cast<char>(in.kind);
        put_varint(&p, in.at - previous_time);
        previous_time = in.at;
        put_varint(&p, in.number);
        if (in.kind == Input::kSlices) continue;   // the length alone
        put_bytes(&p, in.data);
        put_bytes(&p, in.text);
    }
    return record('I', p);
}

std::string end_record(Cycles end) { return record('E', varint_text(end)); }

}  // namespace recording_format

namespace {

// Reads the records' parts, saying where a read went wrong.
class Reader {
public:
    Reader(const std::string &bytes, size_t from, size_t to, std::string *error)
        : b_(bytes), at_(from), end_(to), error_(error) {}
    bool ok() const { return ok_; }
    size_t at() const { return at_; }
    bool done() const { return at_ >= end_; }
    bool fail(const std::string &why) {
        if (ok_) *error_ = "byte " + std::to_string(at_) + ": " + why;
        ok_ = false;
        return false;
    }
    bool varint(uint64_t *v, const char *what) {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at_ >= end_) return fail(std::string("truncated inside ") + what);
            const uint8_t byte = static_cast<uint8_t>(b_[at_++]);
            value |= uint64_t(byte & 0x7F) << shift;
            if (!(byte & 0x80)) {
                *v = value;
                return true;
            }
        }
        return fail(std::string(what) + " is not a number (too long)");
    }
    bool bytes(std::string *out, const char *what) {
        uint64_t n = 0;
        if (!varint(&n, what)) return false;
        if (n > end_ - at_)
            return fail(std::string(what) + " says " + std::to_string(n) + " bytes, only " + std::to_string(end_ - at_) +
                        " follow");
        *out = b_.substr(at_, n);
        at_ += n;
        return true;
    }
    void skip(size_t n) { at_ += n; }
    bool byte(uint8_t *out, const char *what) {
        if (at_ >= end_) return fail(std::string("truncated before ") + what);
        *out = static_cast<uint8_t>(b_[at_++]);
        return true;
    }

private:
    const std::string &b_;
    size_t at_, end_;
    std::string *error_;
    bool ok_ = true;
};

uint64_t varint_of(const std::string &text, bool *ok) {
    std::string error;
    Reader r(text, 0, text.size(), &error);
    uint64_t v = 0;
    *ok = r.varint(&v, "a number") && r.done();
    return v;
}

bool read_header(Reader &r, RecordingHeader *h) {
    bool have_digest = false, have_backend = false, have_eeprom = false, have_clock = false;
    while (!r.done()) {
        const size_t field_at = r.at();
        uint64_t id = 0;
        std::string value;
        if (!r.varint(&id, "a header field's id") || !r.bytes(&value, "a header field")) return false;
        bool ok = true;
        switch (id) {
        case 1: h->image = value; break;
        case 2: h->image_sha256 = value; have_digest = true; break;
        case 3: h->backend = value; have_backend = true; break;
        case 4: h->reset_seed = varint_of(value, &ok); break;
        case 5: h->precise = varint_of(value, &ok) != 0; break;
        case 6:
            ok = value.size() == h->eeprom.size();
            if (ok) std::memcpy(h->eeprom.data(), value.data(), value.size());
            have_eeprom = true;
            break;
        case 7:
            ok = value.size() == h->clock.size();
            if (ok) std::memcpy(h->clock.data(), value.data(), value.size());
            have_clock = true;
            break;
        case 8: h->options.push_back(value); break;
        case 9: {
            std::string e;
            Reader note(value, 0, value.size(), &e);
            std::string source, text;
            ok = note.bytes(&source, "a note's source") && note.bytes(&text, "a note") && note.done();
            if (ok) h->notes.emplace_back(source, text);
            break;
        }
        default: return r.fail("unknown header field " + std::to_string(id));
        }
        if (!ok)
            return r.fail("header field " + std::to_string(id) + " (at byte " + std::to_string(field_at) +
                          ") has a value of the wrong size");
    }
    if (!have_digest || !have_backend || !have_eeprom || !have_clock)
        return r.fail("the header lacks the image's digest, the back end, the EEPROM or the clock");
    if (h->backend != RecordingHeader::kNative && h->backend != RecordingHeader::kInstructionSet)
        return r.fail("unknown back end '" + h->backend + "'");
    return true;
}

bool read_inputs(Reader &r, std::vector<Input> *inputs, Cycles *time) {
    while (!r.done()) {
        Input in;
        uint8_t kind = 0;
        uint64_t delta = 0;
        const std::string which = "input " + std::to_string(inputs->size() + 1);
        if (!r.byte(&kind, "an input's kind")) return false;
        if (kind < Input::kPortBytes || kind > Input::kLastKind)
            return r.fail(which + " is of unknown kind " + std::to_string(kind));
        in.kind = static_cast<Input::Kind>(kind);
        if (!r.varint(&delta, "an input's time") || !r.varint(&in.number, "an input's number")) return false;
        if (in.kind == Input::kSlices) {
            if (in.number == 0) return r.fail(which + ": run slices of no length");
        } else if (!r.bytes(&in.data, "an input's data") || !r.bytes(&in.text, "an input's text")) {
            return false;
        }
        if (delta > kNever - *time) return r.fail(which + ": its board time is out of range");
        *time += delta;
        in.at = *time;
        if (in.kind == Input::kPortBytes && in.number != 1 && in.number != 2)
            return r.fail(which + ": bytes for port " + std::to_string(in.number) + " (the ports are 1 and 2)");
        inputs->push_back(std::move(in));
    }
    return true;
}

}  // namespace

std::optional<Recording> Recording::decode(const std::string &bytes, std::string *error) {
    const size_t lead = sizeof kMagic - 1 + 1;
    if (bytes.size() < sizeof kMagic - 1 || bytes.compare(0, sizeof kMagic - 1, kMagic) != 0) {
        *error = bytes.size() < sizeof kMagic - 1 && std::string(kMagic).compare(0, bytes.size(), bytes) == 0
                     ? "truncated: " + std::to_string(bytes.size()) + " bytes, not even the magic"
                     : "not a tesmar-sim recording (its first bytes are not \"TESMARRC\")";
        return std::nullopt;
    }
    if (bytes.size() < lead) {
        *error = "truncated after the magic: no format version";
        return std::nullopt;
    }
    const uint8_t version = static_cast<uint8_t>(bytes[lead - 1]);
    if (version > kVersion) {
        *error = "format version " + std::to_string(version) + " is newer than this tesmar-sim reads (version " +
                 std::to_string(kVersion) + "): replay it with the tesmar-sim that made it, or a newer one";
        return std::nullopt;
    }
    if (version == 0) {
        *error = "format version 0 does not exist";
        return std::nullopt;
    }
    Recording rec;
    Reader top(bytes, lead, bytes.size(), error);
    bool have_header = false;
    Cycles time = 0;
    while (!top.done()) {
        const size_t record_at = top.at();
        uint8_t tag = 0;
        top.byte(&tag, "a record");
        if (!top.ok()) return std::nullopt;
        if (rec.end) {
            top.fail("data after the end record");
            return std::nullopt;
        }
        if (tag != 'H' && tag != 'I' && tag != 'E') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", tag);
            *error = "byte " + std::to_string(record_at) + ": unknown record type " + hex;
            return std::nullopt;
        }
        const std::string name = tag == 'H' ? "the header" : tag == 'I' ? "a record of inputs" : "the end record";
        uint64_t length = 0;
        if (!top.varint(&length, (name + "'s length").c_str())) {
            if (tag == 'H') *error = "truncated header: " + *error;
            return std::nullopt;
        }
        if (length > bytes.size() - top.at()) {
            *error = "byte " + std::to_string(record_at) + ": " + name + " of " + std::to_string(length) +
                     " bytes is truncated (" + std::to_string(bytes.size() - top.at()) + " bytes follow)";
            if (tag == 'H') *error = "truncated header: " + *error;
            return std::nullopt;
        }
        const size_t from = top.at();
        Reader body(bytes, from, from + length, error);
        top.skip(length);
        if (tag == 'H') {
            if (have_header) {
                *error = "byte " + std::to_string(record_at) + ": a second header";
                return std::nullopt;
            }
            if (!read_header(body, &rec.header)) return std::nullopt;
            have_header = true;
            continue;
        }
        if (!have_header) {
            *error = "byte " + std::to_string(record_at) + ": " + name + " before the header";
            return std::nullopt;
        }
        if (tag == 'I') {
            if (!read_inputs(body, &rec.inputs, &time)) return std::nullopt;
            continue;
        }
        uint64_t end = 0;
        if (!body.varint(&end, "the end time")) return std::nullopt;
        if (!body.done() || end < time) {
            body.fail(!body.done() ? "the end record is longer than its time" : "the end comes before the last input");
            return std::nullopt;
        }
        rec.end = end;
    }
    if (!have_header) {
        *error = "truncated header: the file ends after the format version";
        return std::nullopt;
    }
    return rec;
}

std::optional<Recording> Recording::load(const std::string &path, std::string *error) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string bytes;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    const bool bad = std::ferror(f);
    std::fclose(f);
    if (bad) {
        *error = path + ": read error";
        return std::nullopt;
    }
    auto rec = decode(bytes, error);
    if (!rec) *error = "recording " + path + ": " + *error;
    return rec;
}

std::string Recording::encode() const {
    std::string out(kMagic);
    out += static_cast<char>(kVersion);
    out += recording_format::header_record(header);
    if (!inputs.empty()) out += recording_format::inputs_record(inputs, 0);
    if (end) out += recording_format::end_record(*end);
    return out;
}

Cycles Recording::last_time() const {
    if (end) return *end;
    return inputs.empty() ? 0 : inputs.back().at;
}

// ---------------------------------------------------------------- writer

RecordingWriter::~RecordingWriter() { close(); }

bool RecordingWriter::open(const std::string &path, const RecordingHeader &header, std::string *error) {
    file_ = std::fopen(path.c_str(), "wb");
    path_ = path;
    if (!file_) {
        *error = "recording " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string lead(Recording::kMagic);
    lead += static_cast<char>(Recording::kVersion);
    if (!put(lead + recording_format::header_record(header))) {
        *error = error_;
        return false;
    }
    return true;
}

bool RecordingWriter::put(const std::string &record) {
    if (!file_ || !error_.empty()) return false;
    if (std::fwrite(record.data(), 1, record.size(), file_) != record.size() || std::fflush(file_) != 0)
        error_ = "recording '" + path_ + "' not written: " + std::strerror(errno);
    return error_.empty();
}

bool RecordingWriter::write_inputs(const std::vector<Input> &inputs, Cycles previous_time) {
    if (inputs.empty()) return error_.empty();
    return put(recording_format::inputs_record(inputs, previous_time));
}

bool RecordingWriter::write_end(Cycles end) { return put(recording_format::end_record(end)); }

bool RecordingWriter::close() {
    if (!file_) return error_.empty();
    if (std::fclose(file_) != 0 && error_.empty())
        error_ = "recording '" + path_ + "' not written: " + std::strerror(errno);
    file_ = nullptr;
    return error_.empty();
}

}  // namespace tesmar::sim
