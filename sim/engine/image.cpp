#include "engine/image.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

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

namespace {

// Copies the file into one no other name refers to: an anonymous memory file,
// or else an unnamed file beside the original. -1 when neither works.
int private_copy(const std::string &path, bool in_memory) {
    int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    int out = -1;
    if (in_memory) {
        out = memfd_create("tesmar-image", MFD_CLOEXEC);
    } else {
        const auto slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        out = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0700);
    }
    struct stat st {};
    bool ok = out >= 0 && fstat(in, &st) == 0;
    for (off_t done = 0; ok && done < st.st_size;) {
        ssize_t n = sendfile(out, in, nullptr, static_cast<size_t>(st.st_size - done));
        ok = n > 0;
        done += n;
    }
    close(in);
    if (!ok && out >= 0) {
        close(out);
        out = -1;
    }
    return out;
}

struct Pool {
    std::mutex mutex;
    std::map<std::string, std::vector<Image *>> free;   // copies no board holds
    std::set<std::string> originals;                    // paths loaded as they are: more copies must be private
};

// Never destroyed: copies stay loaded until the process ends.
Pool &pool() {
    static Pool *p = new Pool;
    return *p;
}

}  // namespace

Image::Lease Image::acquire(const std::string &path, std::string *error) {
    bool first;
    {
        std::lock_guard<std::mutex> lock(pool().mutex);
        auto &free = pool().free[path];
        if (!free.empty()) {
            Image *img = free.back();
            free.pop_back();
            return Lease(img);
        }
        first = pool().originals.insert(path).second;
    }
    Image *img = load(path, !first, error);
    if (!img && first) {
        std::lock_guard<std::mutex> lock(pool().mutex);
        pool().originals.erase(path);
    }
    return Lease(img);
}

void Image::GiveBack::operator()(Image *image) const {
    std::lock_guard<std::mutex> lock(pool().mutex);
    pool().free[image->path_].push_back(image);
}

Image::~Image() {
    if (handle_) dlclose(handle_);
    if (file_ >= 0) close(file_);
}

Image *Image::load(const std::string &path, bool private_copy_needed, std::string *error) {
    std::unique_ptr<Image> img(new Image);
    img->path_ = path;
    std::string why;
    if (!private_copy_needed) {
        img->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!img->handle_) why = dlerror();
    } else {
        why = path + ": cannot make a private copy of it";
        for (bool in_memory : {true, false}) {
            img->file_ = private_copy(path, in_memory);
            if (img->file_ < 0) continue;
            // By the process's number, not /proc/self: a debugger reads the
            // loaded objects by these names, and its own "self" is another
            // process (whose descriptor of that number may be a pipe).
            const std::string name = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(img->file_);
            img->handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (img->handle_) break;
            why = dlerror();
            if (why.rfind(name, 0) == 0) why = path + why.substr(name.size());
            close(img->file_);
            img->file_ = -1;
        }
    }
    if (!img->handle_) {
        if (error) *error = "cannot load firmware image: " + why;
        return nullptr;
    }
    void *handle = img->handle_;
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
    if (!img->attach_ || !img->start_ || !img->interrupt_ || !img->interrupt_exit_ || !img->thread_info_)
        return nullptr;
    if (auto *w = static_cast<const uint32_t *>(dlsym(handle, "tesmar_devcfg1"))) img->devcfg1_ = *w;
    if (auto *w = static_cast<const uint32_t *>(dlsym(handle, "tesmar_devcfg2"))) img->devcfg2_ = *w;

    struct link_map *map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) {
        if (error) *error = path + ": cannot find its memory segments";
        return nullptr;
    }
    FindSegments find{static_cast<uintptr_t>(map->l_addr), {}};
    dl_iterate_phdr(collect, &find);
    for (auto [addr, size] : find.writable)
        img->segments_.push_back(Segment{addr, size, std::vector<uint8_t>(addr, addr + size)});
    return img.release();
}

void Image::restore_ram() {
    for (auto &s : segments_) std::memcpy(s.address, s.power_on.data(), s.size);
}

void *Image::symbol(const char *name) const { return dlsym(handle_, name); }

std::string Image::symbol_name(const void *address) {
    Dl_info info{};
    if (!address || !dladdr(address, &info) || !info.dli_sname) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%p", address);
        return buf;
    }
    int status = 0;
    char *demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : info.dli_sname;
    std::free(demangled);
    if (auto paren = name.find('('); paren != std::string::npos) name.resize(paren);
    if (name.rfind("tesmar_fw_", 0) == 0) name = name.substr(10);
    return name;
}

}  // namespace tesmar::sim
