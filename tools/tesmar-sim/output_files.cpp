#include "output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

namespace tesmar::cli {

namespace fs = std::filesystem;

namespace {

std::string folder_of(const std::string &path) {
    fs::path folder = fs::path(path).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

// What makes two names one file: device and inode of an existing file, the
// canonical name of one still to be created.
struct Identity {
    bool exists = false;
    bool shareable = false;   // not a regular file: a device, a pipe
    dev_t dev = 0;
    ino_t ino = 0;
    std::string canonical;
    bool same(const Identity &o) const {
        if (exists != o.exists || shareable || o.shareable) return false;
        return exists ? dev == o.dev && ino == o.ino : canonical == o.canonical;
    }
};

Identity identify(const std::string &path) {
    Identity id;
    std::string target = follow_links(path);
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0) {
        id.exists = true;
        id.shareable = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    } else {
        std::error_code ec;
        id.canonical = fs::weakly_canonical(fs::absolute(target, ec), ec).string();
    }
    return id;
}

std::string check_writable(const RunFile &f) {
    const std::string target = follow_links(f.path);
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return f.what + " '" + f.path + "' is a folder, not a file";
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
            return "cannot write " + f.kind + " file '" + f.path + "': " + std::strerror(errno);
        return {};
    }
    if (errno != ENOENT) return "cannot write " + f.kind + " file '" + f.path + "': " + std::strerror(errno);
    const std::string folder = folder_of(target);
    struct stat fst{};
    if (::stat(folder.c_str(), &fst) != 0 || !S_ISDIR(fst.st_mode))
        return "cannot write " + f.kind + " file '" + f.path + "': folder '" + folder + "' does not exist";
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return "cannot write " + f.kind + " file '" + f.path + "': " + std::strerror(errno) + " in '" + folder + "'";
    return {};
}

}  // namespace

std::string follow_links(const std::string &path) {
    std::string target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st{};
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        std::error_code ec;
        fs::path next = fs::read_symlink(target, ec);
        if (ec) break;
        target = next.is_absolute() ? next.string() : (fs::path(folder_of(target)) / next).string();
    }
    return target;
}

std::string check_run_files(const std::vector<RunFile> &files) {
    std::vector<Identity> ids;
    for (const RunFile &f : files) {
        if (f.path.empty()) return f.what + " needs a file name";
        ids.push_back(identify(f.path));
    }
    for (size_t i = 0; i < files.size(); ++i)
        for (size_t j = i + 1; j < files.size(); ++j) {
            if (!files[i].output && !files[j].output) continue;
            if (ids[i].same(ids[j]))
                return files[i].what + " '" + files[i].path + "' and " + files[j].what + " '" + files[j].path +
                       "' are the same file; each needs its own";
        }
    for (const RunFile &f : files)
        if (f.output && f.check_access)
            if (std::string why = check_writable(f); !why.empty()) return why;
    return {};
}

}  // namespace tesmar::cli
