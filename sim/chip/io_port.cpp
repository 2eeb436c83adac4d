#include "chip/io_port.h"

namespace tesmar::sim {

IoPort::IoPort(char letter, uint32_t base, uint32_t implemented)
    : Model(std::string("port") + letter), letter_(letter), base_(base), implemented_(implemented) {}

void IoPort::attach(Engine &engine) {
    engine.add_model(this);
    for (uint32_t off = 0; off < 0x40; off += 0x10) engine.map_register(base_ + off, this, kWithSetClrInv);
}

void IoPort::reset() {
    uint32_t before = levels();
    tris_ = implemented_;   // every pin an input
    lat_ = 0;
    odc_ = 0;
    publish(before);
}

uint32_t IoPort::levels() const {
    const uint32_t released = tris_ | (odc_ & lat_);   // inputs, and open-drain outputs at 1
    return ((lat_ & ~released) | (inputs_ & released)) & implemented_;
}

bool IoPort::pin(int n) const { return (levels() >> n) & 1u; }

void IoPort::set_input(int n, bool level) {
    uint32_t before = levels();
    inputs_ = level ? (inputs_ | (1u << n)) : (inputs_ & ~(1u << n));
    publish(before);
}

void IoPort::publish(uint32_t before) {
    uint32_t after = levels(), changed = before ^ after;
    for (int n = 0; changed; ++n, changed >>= 1) {
        if (!(changed & 1u)) continue;
        ++toggles_[n];
        observers_.notify(n, (after >> n) & 1u, engine().now());
    }
}

uint32_t IoPort::read(uint32_t a, bool) {
    switch (a - base_) {
    case 0x00: return tris_;
    case 0x10: return levels();
    case 0x20: return lat_;
    default: return odc_;
    }
}

void IoPort::write(uint32_t a, uint32_t v) {
    uint32_t before = levels();
    v &= implemented_;
    switch (a - base_) {
    case 0x00: tris_ = v; break;
    case 0x10:            // writing PORT writes the latch
    case 0x20: lat_ = v; break;
    default: odc_ = v; break;
    }
    publish(before);
    write_observers_.notify(engine().now());
}

}  // namespace tesmar::sim
