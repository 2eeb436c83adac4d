#include "devices/eeprom_24xx64.h"

#include <cstdio>

namespace tesmar::sim {

namespace {
constexpr uint8_t kErased = 0xFF;
const char *const kFileWhat = "EEPROM file";
}  // namespace

Eeprom::Eeprom(Engine &engine, I2cBus &bus, uint8_t address, IoPort &wp_port, int wp_pin)
    : Model("eeprom"), I2cDevice(bus, address), wp_port_(wp_port), wp_pin_(wp_pin), file_(kFileWhat, kSize) {
    mem_.fill(kErased);
    page_.fill(-1);
    engine.add_model(this);
}

Eeprom::~Eeprom() {
    // The board goes away with a write cycle running: take it as finished.
    if (in_write_cycle()) on_event(next_event());
}

void Eeprom::log(const std::string &text) { engine().log().add(engine().now(), name(), text); }

bool Eeprom::check_file(const std::string &path, FileCheck *check, std::string *error, bool folder_made_later) {
    return AtomicFile(kFileWhat, kSize).check(path, check, error, folder_made_later);
}

bool Eeprom::attach_file(const std::string &path, std::string *error) {
    return file_.attach(path, mem_, kErased, [this](const std::string &text) { log(text); }, error);
}

bool Eeprom::start_file(const std::string &path, const std::array<uint8_t, kSize> &contents, std::string *error) {
    if (!file_.attach(path, mem_, kErased, [](const std::string &) {}, error)) return false;
    mem_ = contents;
    if (file_.save(mem_, error)) return true;
    *error = "EEPROM file " + path + " not written: " + *error;
    return false;
}

void Eeprom::save() {
    std::string why;
    if (!file_.save(mem_, &why)) log("EEPROM file not saved: " + why);
}

void Eeprom::set(unsigned address, uint8_t value) {
    mem_[address % kSize] = value;
    save();
}

bool Eeprom::on_select(bool read) {
    if (silent_ || in_write_cycle()) return false;
    write_selected_ = !read;
    if (!read) {
        phase_ = Phase::kAddressHigh;
        drop_page(nullptr);
    }
    return true;
}

bool Eeprom::on_receive(uint8_t byte) {
    if (!write_selected_) return false;
    switch (phase_) {
    case Phase::kAddressHigh:
        pointer_ = static_cast<uint16_t>(((byte & 0x1Fu) << 8) | (pointer_ & 0xFFu));
        phase_ = Phase::kAddressLow;
        break;
    case Phase::kAddressLow:
        pointer_ = static_cast<uint16_t>((pointer_ & 0x1F00u) | byte);
        page_base_ = static_cast<uint16_t>(pointer_ & ~(kPageSize - 1));
        phase_ = Phase::kData;
        break;
    case Phase::kData:
        // Into the page latch; the address wraps inside the page.
        if (page_[pointer_ % kPageSize] < 0) ++page_bytes_;
        page_[pointer_ % kPageSize] = byte;
        pointer_ = static_cast<uint16_t>(page_base_ | ((pointer_ + 1) % kPageSize));
        break;
    }
    return true;
}

uint8_t Eeprom::on_send() {
    uint8_t v = mem_[pointer_];
    pointer_ = static_cast<uint16_t>((pointer_ + 1) % kSize);
    return v;
}

void Eeprom::drop_page(const char *why) {
    if (why && page_bytes_) log(std::to_string(page_bytes_) + " byte(s) not written: " + why);
    page_.fill(-1);
    page_bytes_ = 0;
}

void Eeprom::on_start() {
    if (!in_write_cycle()) drop_page("START before STOP");
    write_selected_ = false;
}

void Eeprom::on_stop() {
    write_selected_ = false;
    if (in_write_cycle() || page_bytes_ == 0) return;
    if (wp_port_.pin(wp_pin_)) {
        const std::string why = std::string("write-protected (R") + wp_port_.letter() + std::to_string(wp_pin_) + " high)";
        drop_page(why.c_str());
        return;
    }
    schedule(bus_time() + engine().from_ns(kWriteCycleNs));
}

// The write cycle ends: the latched bytes are stored.
void Eeprom::on_event(Cycles) {
    cancel();
    char text[48];
    for (unsigned i = 0; i < kPageSize; ++i) {
        if (page_[i] < 0) continue;
        unsigned address = page_base_ + i;
        mem_[address] = static_cast<uint8_t>(page_[i]);
        std::snprintf(text, sizeof text, "write 0x%04X = 0x%02X", address, page_[i]);
        log(text);
    }
    page_.fill(-1);
    page_bytes_ = 0;
    ++write_cycles_;
    save();
}

void Eeprom::power_lost() {
    if (!in_write_cycle()) {
        drop_page("power lost");
        return;
    }
    cancel();
    char text[96];
    for (unsigned i = 0; i < kPageSize; ++i) {
        if (page_[i] < 0) continue;
        unsigned address = page_base_ + i;
        uint64_t h = power_loss_seed_ ^ (uint64_t{address} << 40) ^ engine().now();
        h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;   // splitmix64 finaliser
        h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
        h ^= h >> 31;
        bool stored = h & 1u;
        std::snprintf(text, sizeof text, "power lost in a write cycle: 0x%04X %s 0x%02X", address,
                      stored ? "took the new byte" : "kept the old byte", stored ? page_[i] : mem_[address]);
        log(text);
        if (stored) mem_[address] = static_cast<uint8_t>(page_[i]);
    }
    page_.fill(-1);
    page_bytes_ = 0;
    save();
}

}  // namespace tesmar::sim
