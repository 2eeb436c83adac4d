// A firmware image built for the host: a shared object holding the firmware,
// our kernel and our peripheral library, talking to the simulated chip only
// through the host table.
//
// Chip RAM is the image's writable data. It is saved right after loading, as
// the run-time start-up would leave it, and put back at every reset, so the
// firmware restarts from main with every static at its power-on value.
//
// Each board runs its own copy of the shared object, so boards in one
// process never share firmware statics: the first is the file itself, the
// others are loaded from private copies of it (the dynamic loader maps a
// file only once per process). A board that ends gives its copy back for
// the next board of the same image; its RAM is put back at that board's
// first boot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tesmar_host_if.h"

namespace tesmar::sim {

class Image {
public:
    struct GiveBack {
        void operator()(Image *image) const;
    };
    using Lease = std::unique_ptr<Image, GiveBack>;

    // A copy of the image at `path` that no other board holds: one given
    // back earlier, or a new one. Null (with `error` set) when it cannot load.
    static Lease acquire(const std::string &path, std::string *error);
    // Where images built with the project are found for a short name such as
    // "delivered": $TESMAR_IMAGE_DIR, else the build's image folder.
    static std::string path_for(const std::string &name);

    ~Image();
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    void attach(const tesmar_host_if *host) { attach_(host); }
    void restore_ram();
    void start() { start_(); }
    void interrupt() { interrupt_(); }
    void interrupt_exit() { interrupt_exit_(); }
    int thread_info(int index, tesmar_thread_info *out) const { return thread_info_(index, out); }

    void *symbol(const char *name) const;
    template <class T>
    T *variable(const char *name) const { return static_cast<T *>(symbol(name)); }
    // The firmware function at a code address, demangled, without arguments
    // (the address in hex when no symbol covers it).
    static std::string symbol_name(const void *address);
    // Configuration words; the erased value 0xFFFFFFFF where the image sets none.
    uint32_t devcfg1() const { return devcfg1_; }
    uint32_t devcfg2() const { return devcfg2_; }
    const std::string &path() const { return path_; }

private:
    struct Segment {
        uint8_t *address;
        size_t size;
        std::vector<uint8_t> power_on;
    };
    Image() = default;
    static Image *load(const std::string &path, bool private_copy_needed, std::string *error);

    std::string path_;
    void *handle_ = nullptr;
    int file_ = -1;   // the private copy, open while loaded: its name must not be reused
    std::vector<Segment> segments_;
    uint32_t devcfg1_ = 0xFFFFFFFFu;
    uint32_t devcfg2_ = 0xFFFFFFFFu;
    tesmar_image_attach_fn attach_ = nullptr;
    tesmar_image_void_fn start_ = nullptr;
    tesmar_image_void_fn interrupt_ = nullptr;
    tesmar_image_void_fn interrupt_exit_ = nullptr;
    tesmar_image_thread_info_fn thread_info_ = nullptr;
};

}  // namespace tesmar::sim
