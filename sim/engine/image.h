// A firmware image built for the host: a shared object holding the firmware,
// our kernel and our peripheral library, talking to the simulated chip only
// through the host table.
//
// Chip RAM is the image's writable data. It is saved right after loading, as
// the run-time start-up would leave it, and put back at every reset, so the
// firmware restarts from main with every static at its power-on value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tesmar_host_if.h"

namespace tesmar::sim {

class Image {
public:
    // Loads (once per path; later calls return the same image).
    static Image *load(const std::string &path, std::string *error);
    // Where images built with the project are found for a short name such as
    // "delivered": $TESMAR_IMAGE_DIR, else the build's image folder.
    static std::string path_for(const std::string &name);

    void attach(const tesmar_host_if *host);
    void restore_ram();
    void start() { start_(); }
    void interrupt() { interrupt_(); }
    void interrupt_exit() { interrupt_exit_(); }
    int thread_info(int index, tesmar_thread_info *out) const { return thread_info_(index, out); }

    void *symbol(const char *name) const;
    template <class T>
    T *variable(const char *name) const { return static_cast<T *>(symbol(name)); }
    // Configuration words; the erased value 0xFFFFFFFF where the image sets none.
    uint32_t devcfg1() const { return devcfg1_; }
    uint32_t devcfg2() const { return devcfg2_; }
    const std::string &path() const { return path_; }
    bool in_use = false;

private:
    struct Segment {
        uint8_t *address;
        size_t size;
        std::vector<uint8_t> power_on;
    };
    Image() = default;
    std::string path_;
    void *handle_ = nullptr;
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
