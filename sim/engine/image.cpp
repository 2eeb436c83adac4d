#include "engine/image.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#ifndef TESMAR_IMAGE_DIR
#define TESMAR_IMAGE_DIR "."
#endif

namespace tesmar::sim {

namespace {

struct FindSegments {
    uintptr_t base;
    std::vector<std::pair<uint8_t *, size_t>> writable;
};

int collect(struct dl_phdr_info *info, size_t, void *data) {
    auto *find = static_cast<FindSegments *>(data);
    if (info->dlpi_addr != find->base) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W))
            find->writable.emplace_back(reinterpret_cast<uint8_t *>(info->dlpi_addr + ph.p_vaddr), ph.p_memsz);
    }
    return 1;
}

}  // namespace

std::string Image::path_for(const std::string &name) {
    if (name.find('/') != std::string::npos) return name;
    const char *dir = std::getenv("TESMAR_IMAGE_DIR");
    return std::string(dir && *dir ? dir : TESMAR_IMAGE_DIR) + "/libtesmar-image-" + name + ".so";
}

Image *Image::load(const std::string &path, std::string *error) {
    static std::map<std::string, std::unique_ptr<Image>> loaded;
    if (auto it = loaded.find(path); it != loaded.end()) return it->second.get();

    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (error) *error = std::string("cannot load firmware image: ") + dlerror();
        return nullptr;
    }
    std::unique_ptr<Image> img(new Image);
    img->path_ = path;
    img->handle_ = handle;
    auto need = [&](const char *name) -> void * {
        void *p = dlsym(handle, name);
        if (!p && error && error->empty()) *error = path + ": not a firmware image (no " + name + ")";
        return p;
    };
    if (error) error->clear();
    img->attach_ = reinterpret_cast<tesmar_image_attach_fn>(need("tesmar_image_attach"));
    img->start_ = reinterpret_cast<tesmar_image_void_fn>(need("tesmar_image_start"));
    img->interrupt_ = reinterpret_cast<tesmar_image_void_fn>(need("tesmar_image_interrupt"));
    img->interrupt_exit_ = reinterpret_cast<tesmar_image_void_fn>(need("tesmar_image_interrupt_exit"));
    img->thread_info_ = reinterpret_cast<tesmar_image_thread_info_fn>(need("tesmar_image_thread_info"));
    if (!img->attach_ || !img->start_ || !img->interrupt_ || !img->interrupt_exit_ || !img->thread_info_) {
        dlclose(handle);
        return nullptr;
    }
    if (auto *w = static_cast<const uint32_t *>(dlsym(handle, "tesmar_devcfg1"))) img->devcfg1_ = *w;
    if (auto *w = static_cast<const uint32_t *>(dlsym(handle, "tesmar_devcfg2"))) img->devcfg2_ = *w;

    struct link_map *map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) {
        if (error) *error = path + ": cannot find its memory segments";
        dlclose(handle);
        return nullptr;
    }
    FindSegments find{static_cast<uintptr_t>(map->l_addr), {}};
    dl_iterate_phdr(collect, &find);
    for (auto [addr, size] : find.writable)
        img->segments_.push_back(Segment{addr, size, std::vector<uint8_t>(addr, addr + size)});
    Image *raw = img.get();
    loaded.emplace(path, std::move(img));
    return raw;
}

void Image::attach(const tesmar_host_if *host) { attach_(host); }

void Image::restore_ram() {
    for (auto &s : segments_) std::memcpy(s.address, s.power_on.data(), s.size);
}

void *Image::symbol(const char *name) const { return dlsym(handle_, name); }


}  // namespace tesmar::sim
