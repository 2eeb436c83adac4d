#include "board_i2c.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tesmar::sim {

namespace {
constexpr size_t kEventLimit = 65536;
constexpr int kRf0 = 0;

unsigned from_bcd(uint8_t v) { return (v >> 4) * 10u + (v & 0x0Fu); }
uint8_t to_bcd(unsigned v) { return static_cast<uint8_t>(((v / 10u) << 4) | (v % 10u)); }
}  // namespace

// ================================================================ bus

void I2cBus::add(I2cDevice *device) {
    devices_.push_back(Slot{device, true});
    device->levels(scl_, sda_);
}

void I2cBus::set_present(I2cDevice *device, bool present) {
    for (Slot &s : devices_) {
        if (s.device != device || s.present == present) continue;
        s.present = present;
        device->forget();
        device->levels(scl_, sda_);
        time_ = engine_.now();
        update();
    }
}

bool I2cBus::present(const I2cDevice *device) const {
    for (const Slot &s : devices_)
        if (s.device == device) return s.present;
    return false;
}

void I2cBus::hold_scl(bool low) {
    time_ = engine_.now();
    holds_ = std::max(0, holds_ + (low ? 1 : -1));
    update();
}

void I2cBus::hold_sda(bool low) {
    time_ = engine_.now();
    sda_holds_ = std::max(0, sda_holds_ + (low ? 1 : -1));
    update();
}

void I2cBus::chip_pulls(bool scl_low, bool sda_low, Cycles when, bool scl_high, bool sda_high) {
    time_ = when;
    chip_scl_low_ = scl_low;
    chip_sda_low_ = sda_low;
    chip_scl_high_ = scl_high;
    chip_sda_high_ = sda_high;
    update();
}

bool I2cBus::sda_without_chip() const {
    if (sda_holds_ > 0) return false;
    for (const Slot &s : devices_)
        if (s.present && s.device->pulls_sda()) return false;
    return true;
}

void I2cBus::update() {
    if (updating_) {
        dirty_ = true;   // settled by the loop below
        return;
    }
    updating_ = true;
    do {
        dirty_ = false;
        const bool scl = chip_scl_high_ || (!chip_scl_low_ && holds_ == 0);
        const bool sda = chip_sda_high_ || (!chip_sda_low_ && sda_without_chip());
        const bool scl_fight = chip_scl_high_ && holds_ > 0, sda_fight = chip_sda_high_ && !sda_without_chip();
        if (scl_fight != scl_contention_ || sda_fight != sda_contention_) {
            if (scl_fight && !scl_contention_)
                engine_.log().add(time_, "i2c-bus", "contention on SCL: the chip drives it high (push-pull) while a device pulls it low");
            if (sda_fight && !sda_contention_)
                engine_.log().add(time_, "i2c-bus", "contention on SDA: the chip drives it high (push-pull) while a device pulls it low");
            scl_contention_ = scl_fight;
            sda_contention_ = sda_fight;
        }
        if (scl == scl_ && sda == sda_) continue;
        const bool was_scl = scl_, was_sda = sda_;
        scl_ = scl;
        sda_ = sda;
        decode(scl, sda, was_scl, was_sda);
        for (auto &fn : observers_) fn(scl, sda, time_);
        for (Slot &s : devices_)
            if (s.present) s.device->lines(scl, sda);
        if (master_) master_->lines_changed();
    } while (dirty_);
    updating_ = false;
}

void I2cBus::decode(bool scl, bool sda, bool was_scl, bool was_sda) {
    const Cycles now = time_;
    auto push = [this](Event e) {
        events_.push_back(e);
        if (events_.size() > kEventLimit) events_.pop_front();
    };
    if (scl && was_scl && sda != was_sda) {
        push(Event{sda ? Event::kStop : Event::kStart, now});
        bits_ = sda ? -1 : 0;
        shift_ = 0;
        return;
    }
    if (!scl || was_scl || bits_ < 0) return;
    // A rising SCL edge inside a transfer: a data bit or the acknowledge.
    if (bits_ < 8) {
        if (bits_ == 0) byte_start_ = now;
        shift_ = static_cast<uint8_t>((shift_ << 1) | (sda ? 1u : 0u));
        ++bits_;
    } else {
        push(Event{Event::kByte, byte_start_, now, shift_, !sda});
        bits_ = 0;
        shift_ = 0;
    }
}

// ================================================================ device

void I2cDevice::pull_sda(bool low) {
    if (sda_low_ == low) return;
    sda_low_ = low;
    bus_.update();
}

void I2cDevice::stop_acknowledging_after(int bytes) { acknowledges_left_ = bytes < 0 ? -1 : bytes; }

bool I2cDevice::may_acknowledge() {
    if (acknowledges_left_ < 0) return true;
    if (acknowledges_left_ == 0) return false;
    --acknowledges_left_;
    return true;
}

void I2cDevice::forget() {
    state_ = State::kIdle;
    sda_low_ = false;
}

void I2cDevice::load() {
    out_ = on_send();
    bits_ = 0;
    state_ = State::kSend;
    pull_sda(!(out_ & 0x80u));
}

void I2cDevice::lines(bool scl, bool sda) {
    const bool was_scl = scl_, was_sda = sda_;
    scl_ = scl;
    sda_ = sda;
    if (scl && was_scl && sda != was_sda) {
        // SDA moved while SCL stayed high: START when it fell, STOP when it rose.
        if (!sda) {
            state_ = State::kAddress;
            bits_ = 0;
            shift_ = 0;
            pull_sda(false);
            on_start();
        } else {
            state_ = State::kIdle;
            pull_sda(false);
            on_stop();
        }
        return;
    }
    if (scl && !was_scl) {   // rising edge: the bit is valid
        if ((state_ == State::kAddress || state_ == State::kData) && bits_ < 8) {
            shift_ = static_cast<uint8_t>((shift_ << 1) | (sda ? 1u : 0u));
            ++bits_;
        } else if (state_ == State::kAckIn) {
            master_ack_ = !sda;
            ++(master_ack_ ? master_acks_ : master_nacks_);
        }
        return;
    }
    if (scl || !was_scl) return;
    // Falling edge: time to change SDA.
    switch (state_) {
    case State::kAddress:
        if (bits_ < 8) break;
        if ((shift_ >> 1) == address_ && on_select(shift_ & 1u) && may_acknowledge()) {
            reading_ = shift_ & 1u;
            pull_sda(true);
            state_ = State::kAckOut;
        } else {
            state_ = State::kIdle;   // not ours, or not answering: wait for the next START
        }
        break;
    case State::kData:
        if (bits_ < 8) break;
        pull_sda(may_acknowledge() && on_receive(shift_));
        state_ = State::kAckOut;
        break;
    case State::kAckOut:
        pull_sda(false);
        if (reading_) {
            load();
        } else {
            state_ = State::kData;
            bits_ = 0;
            shift_ = 0;
        }
        break;
    case State::kSend:
        if (++bits_ == 8) {
            pull_sda(false);   // the master answers in the ninth clock
            state_ = State::kAckIn;
        } else {
            pull_sda(!((out_ >> (7 - bits_)) & 1u));
        }
        break;
    case State::kAckIn:
        if (master_ack_) load();
        else state_ = State::kIdle;   // not-acknowledge ends the read
        break;
    case State::kIdle:
        break;
    }
}

// ================================================================ EEPROM

Eeprom::Eeprom(Engine &engine, I2cBus &bus, IoPort &portf)
    : Model("eeprom"), I2cDevice(bus, I2cParts::kEepromAddress), portf_(portf) {
    mem_.fill(0xFF);
    page_.fill(-1);
    engine.add_model(this);
}

Eeprom::~Eeprom() {
    // The board goes away with a write cycle running: take it as finished.
    if (in_write_cycle()) on_event(next_event());
}

void Eeprom::log(const std::string &text) { engine().log().add(engine().now(), name(), text); }

namespace {

// The folder of a path ("." for a bare name).
std::string folder_of(const std::string &path) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

bool writable_folder(const std::string &folder) {
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Temporary files of a save are named FILE.tmp-XXXXXX beside FILE.
bool is_save_leftover(const std::string &entry, const std::string &file) {
    const std::string prefix = file + ".tmp-";
    return entry.size() == prefix.size() + 6 && entry.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool Eeprom::check_file(const std::string &path, FileCheck *check, std::string *error, bool folder_made_later) {
    auto fail = [&](const std::string &why) {
        if (error) *error = why;
        return false;
    };
    if (path.empty()) return fail("the EEPROM file name is empty");
    // Follow links to the file they name (which may not exist yet).
    std::string target = path;
    struct stat st{};
    bool exists = false;
    for (int hops = 0;; ++hops) {
        if (::lstat(target.c_str(), &st) != 0) {
            if (errno != ENOENT) return fail("cannot use EEPROM file '" + path + "': " + std::strerror(errno));
            break;
        }
        if (!S_ISLNK(st.st_mode)) {
            exists = true;
            break;
        }
        if (hops == 40) return fail("EEPROM file '" + path + "': too many levels of symbolic links");
        std::error_code ec;
        std::filesystem::path next = std::filesystem::read_symlink(target, ec);
        if (ec) return fail("cannot follow EEPROM file link '" + target + "': " + ec.message());
        target = next.is_absolute() ? next.string() : (std::filesystem::path(folder_of(target)) / next).string();
    }
    const std::string folder = folder_of(target);
    FileCheck result{target, exists, false};
    if (exists) {
        if (!S_ISREG(st.st_mode)) return fail("EEPROM file '" + path + "' is not a regular file");
        if (st.st_size != static_cast<off_t>(kSize))
            return fail("EEPROM file '" + path + "' has " + std::to_string(st.st_size) +
                        " bytes; an EEPROM file holds exactly 8192");
        if (::faccessat(AT_FDCWD, target.c_str(), R_OK, AT_EACCESS) != 0)
            return fail("cannot read EEPROM file '" + path + "': " + std::strerror(errno));
        // No write bit at all, or no permission for this user: the user
        // keeps the file as it is.
        result.read_only = (st.st_mode & 0222) == 0 || ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0;
        if (!result.read_only && !writable_folder(folder))
            return fail("EEPROM file '" + path + "' cannot be saved: no permission to create files in '" + folder +
                        "' (saves replace the file through a temporary file beside it)");
    } else if (!folder_made_later) {
        struct stat fs{};
        if (::stat(folder.c_str(), &fs) != 0 || !S_ISDIR(fs.st_mode))
            return fail("cannot create EEPROM file '" + path + "': folder '" + folder + "' does not exist");
        if (!writable_folder(folder))
            return fail("cannot create EEPROM file '" + path + "': no permission to create files in '" + folder + "'");
    }
    if (check) *check = result;
    return true;
}

bool Eeprom::attach_file(const std::string &path, std::string *error) {
    auto fail = [&](const std::string &why) {
        if (error) *error = why;
        return false;
    };
    FileCheck check;
    if (!check_file(path, &check, error)) return false;
    const std::string &target = check.target;
    // Leftovers of a save that a crash or a power failure interrupted.
    if (!check.read_only) {
        std::error_code ec;
        const std::string name = std::filesystem::path(target).filename().string();
        for (const auto &entry : std::filesystem::directory_iterator(folder_of(target), ec)) {
            std::string entry_name = entry.path().filename().string();
            if (!is_save_leftover(entry_name, name) || !entry.is_regular_file(ec)) continue;
            if (::unlink(entry.path().c_str()) == 0) log("removed " + entry.path().string() + ", left by an interrupted save");
        }
    }
    if (!check.exists) {
        std::string previous = path_;
        auto contents = mem_;
        path_ = target;
        mode_ = 0644;
        read_only_ = false;
        mem_.fill(0xFF);
        std::string why;
        if (!save(&why)) {
            path_ = previous;
            mem_ = contents;
            save_error_.clear();
            return fail("cannot create EEPROM file '" + path + "': " + why);
        }
        log("created erased EEPROM file " + path);
        return true;
    }
    int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot read EEPROM file '" + path + "': " + std::strerror(errno));
    struct stat st{};
    std::array<uint8_t, kSize> contents;
    size_t got = 0;
    while (got < kSize) {
        ssize_t n = ::read(fd, contents.data() + got, kSize - got);
        if (n <= 0) {
            int e = n < 0 ? errno : EIO;
            ::close(fd);
            return fail("cannot read EEPROM file '" + path + "': " + std::strerror(e));
        }
        got += static_cast<size_t>(n);
    }
    ::fstat(fd, &st);
    ::close(fd);
    mem_ = contents;
    path_ = target;
    mode_ = st.st_mode & 07777;
    read_only_ = check.read_only;
    save_error_.clear();
    log(std::string("contents from EEPROM file ") + path + (read_only_ ? " (read-only: never written)" : ""));
    return true;
}

// Write a temporary file beside the target, sync it, rename it over the
// target and sync the folder: the file is always either old or new, whole.
bool Eeprom::save(std::string *error) {
    if (path_.empty() || read_only_) return true;
    namespace fs = std::filesystem;
    fs::path target(path_);
    std::string folder = folder_of(path_);
    std::string name = (fs::path(folder) / (target.filename().string() + ".tmp-XXXXXX")).string();
    auto failed = [&](const std::string &why) {
        *error = why;
        save_error_ = why;
        return false;
    };
    int fd = ::mkstemp(name.data());
    if (fd < 0) return failed("cannot create a temporary file in '" + folder + "': " + std::strerror(errno));
    auto fail = [&](const char *step) {
        std::string why = std::string(step) + " '" + name + "': " + std::strerror(errno);
        ::close(fd);
        ::unlink(name.c_str());
        return failed(why);
    };
    if (::fchmod(fd, mode_) != 0) return fail("cannot set the mode of");
    size_t done = 0;
    while (done < kSize) {
        ssize_t n = ::write(fd, mem_.data() + done, kSize - done);
        if (n < 0) return fail("cannot write");
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("cannot sync");
    ::close(fd);
    if (::rename(name.c_str(), path_.c_str()) != 0) {
        std::string why = "cannot rename '" + name + "' to '" + path_ + "': " + std::strerror(errno);
        ::unlink(name.c_str());
        return failed(why);
    }
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

void Eeprom::set(unsigned address, uint8_t value) {
    mem_[address % kSize] = value;
    std::string why;
    if (!save(&why)) log("EEPROM file not saved: " + why);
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
    if (portf_.pin(kRf0)) {
        drop_page("write-protected (RF0 high)");
        return;
    }
    schedule(bus_time() + engine().from_ns(kWriteCycleNs));
}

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
    std::string why;
    if (!save(&why)) log("EEPROM file not saved: " + why);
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
    std::string why;
    if (!save(&why)) log("EEPROM file not saved: " + why);
}

// ================================================================ clock

RealTimeClock::RealTimeClock(Engine &engine, I2cBus &bus)
    : I2cDevice(bus, I2cParts::kClockAddress), engine_(engine) {
    const uint8_t power_on[8] = {0x80, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0x03};
    std::copy(std::begin(power_on), std::end(power_on), regs_.begin());
}

// Bring the registers up to board time, one second at a time.
void RealTimeClock::advance(Cycles now) {
    if (halted()) {
        divider_start_ = now;
        return;
    }
    while (now - divider_start_ >= second()) {
        divider_start_ += second();
        tick();
    }
}

void RealTimeClock::tick() {
    uint8_t *r = regs_.data();
    unsigned s = from_bcd(r[0] & 0x7Fu) + 1;
    r[0] = static_cast<uint8_t>((r[0] & 0x80u) | to_bcd(s < 60 ? s : 0));
    if (s < 60) return;
    unsigned m = from_bcd(r[1] & 0x7Fu) + 1;
    r[1] = to_bcd(m < 60 ? m : 0);
    if (m < 60) return;
    bool next_day;
    if (r[2] & 0x40u) {   // 12-hour mode: 12, 1 .. 11, AM then PM
        unsigned h = from_bcd(r[2] & 0x1Fu);
        bool pm = (r[2] & 0x20u) != 0;
        next_day = pm && h == 11;
        if (h == 11) pm = !pm;
        h = h >= 12 ? 1 : h + 1;
        r[2] = static_cast<uint8_t>(0x40u | (pm ? 0x20u : 0u) | to_bcd(h));
    } else {
        unsigned h = from_bcd(r[2] & 0x3Fu) + 1;
        next_day = h >= 24;
        r[2] = to_bcd(next_day ? 0 : h);
    }
    if (!next_day) return;
    unsigned dow = r[3] & 0x07u;
    r[3] = static_cast<uint8_t>(dow >= 7 ? 1 : dow + 1);
    unsigned month = from_bcd(r[5] & 0x1Fu), year = from_bcd(r[6]);
    unsigned length = month == 2 ? (year % 4 == 0 ? 29 : 28) : (month == 4 || month == 6 || month == 9 || month == 11) ? 30 : 31;
    unsigned date = from_bcd(r[4] & 0x3Fu) + 1;
    r[4] = to_bcd(date > length ? 1 : date);
    if (date <= length) return;
    month += 1;
    r[5] = to_bcd(month > 12 ? 1 : month);
    if (month <= 12) return;
    r[6] = to_bcd((year + 1) % 100);
}

uint8_t RealTimeClock::reg(unsigned n) {
    advance(engine_.now());
    return regs_[n % regs_.size()];
}

void RealTimeClock::set_reg(unsigned n, uint8_t value) {
    advance(engine_.now());
    regs_[n % regs_.size()] = value;
    if (n % regs_.size() == 0) divider_start_ = engine_.now();
}

bool RealTimeClock::on_select(bool read) {
    expect_pointer_ = !read;
    return true;
}

bool RealTimeClock::on_receive(uint8_t byte) {
    if (expect_pointer_) {
        pointer_ = byte & 0x3Fu;
        expect_pointer_ = false;
        return true;
    }
    // Bits the register map fixes at 0 read back as 0.
    static const uint8_t writable[8] = {0xFF, 0x7F, 0x7F, 0x07, 0x3F, 0x1F, 0xFF, 0x93};
    advance(bus_time());
    regs_[pointer_] = pointer_ < 8 ? static_cast<uint8_t>(byte & writable[pointer_]) : byte;
    if (pointer_ == 0) divider_start_ = bus_time();
    pointer_ = (pointer_ + 1) % regs_.size();
    return true;
}

uint8_t RealTimeClock::on_send() {
    uint8_t v = pointer_ < buffer_.size() ? buffer_[pointer_] : regs_[pointer_];
    pointer_ = (pointer_ + 1) % regs_.size();
    return v;
}

void RealTimeClock::on_start() {
    advance(bus_time());
    std::copy_n(regs_.begin(), buffer_.size(), buffer_.begin());
}

// ================================================================ parts

I2cParts::I2cParts(Engine &engine, Chip &chip)
    : engine_(engine), chip_(chip), bus_(engine), eeprom_(engine, bus_, chip.portf), clock_(engine, bus_) {
    bus_.add(&eeprom_);
    bus_.add(&clock_);
    bus_.connect_chip(&chip_.i2c1);
    chip_.i2c1.connect(&bus_);
}

I2cParts::~I2cParts() {
    chip_.i2c1.connect(nullptr);
    bus_.connect_chip(nullptr);
}

void I2cParts::log(const std::string &text) { engine_.log().add(engine_.now(), "i2c-bus", text); }

void I2cParts::set_powered(bool on) {
    if (on == powered_) return;
    powered_ = on;
    if (!on) eeprom_.power_lost();
    bus_.set_present(&eeprom_, on && !eeprom_absent_);
    bus_.set_present(&clock_, on && !clock_absent_);
}

void I2cParts::set_eeprom_absent(bool absent) {
    eeprom_absent_ = absent;
    bus_.set_present(&eeprom_, powered_ && !absent);
    log(absent ? "fault: EEPROM absent" : "fault cleared: EEPROM present");
}

void I2cParts::set_eeprom_silent(bool silent) {
    eeprom_.set_silent(silent);
    log(silent ? "fault: EEPROM never acknowledges" : "fault cleared: EEPROM acknowledges");
}

void I2cParts::set_clock_absent(bool absent) {
    clock_absent_ = absent;
    bus_.set_present(&clock_, powered_ && !absent);
    log(absent ? "fault: clock absent" : "fault cleared: clock present");
}

void I2cParts::eeprom_stops_acknowledging_after(int bytes) {
    eeprom_.stop_acknowledging_after(bytes);
    log(bytes < 0 ? "fault cleared: EEPROM acknowledges" : "fault: EEPROM stops acknowledging after " + std::to_string(bytes) + " more byte(s)");
}

void I2cParts::clock_stops_acknowledging_after(int bytes) {
    clock_.stop_acknowledging_after(bytes);
    log(bytes < 0 ? "fault cleared: clock acknowledges" : "fault: clock stops acknowledging after " + std::to_string(bytes) + " more byte(s)");
}

void I2cParts::set_clock_pointer(unsigned n) {
    clock_.set_pointer(n);
    log("fault: clock register pointer left at " + std::to_string(clock_.pointer()));
}

void I2cParts::hold_scl_low(Cycles from, Cycles duration) {
    engine_.at(from, [this] {
        bus_.hold_scl(true);
        log("fault: SCL held low");
    });
    if (duration == kNever) return;
    engine_.at(from + duration, [this] {
        bus_.hold_scl(false);
        log("fault cleared: SCL released");
    });
}

}  // namespace tesmar::sim
