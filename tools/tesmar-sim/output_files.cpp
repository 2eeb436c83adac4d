#include "output_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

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
    for (const RunFile &f : files) {
        if (f.output && f.check_access)
            if (std::string why = check_writable(f); !why.empty()) return why;
        if (!f.output) {
            struct stat st{};
            if (::stat(follow_links(f.path).c_str(), &st) != 0) continue;   // its reader says what is missing
            if (S_ISDIR(st.st_mode)) return f.what + " '" + f.path + "' is a folder, not a file";
            if (!S_ISREG(st.st_mode)) return f.what + " '" + f.path + "' is not a regular file (a pipe or a device)";
        }
    }
    return {};
}

namespace {

int g_lock_fd = -1;
std::string g_lock_path;

void remove_lock() {
    if (g_lock_fd < 0) return;
    ::unlink(g_lock_path.c_str());   // while still holding it: nobody else holds this one
    ::close(g_lock_fd);
    g_lock_fd = -1;
}

}  // namespace

std::string lock_run_file(const std::string &target, const std::string &what, const std::string &option) {
    const std::string path = target + ".lock";
    // A run that ends removes its lock file: one opened just before that is
    // locked but no longer the file of that name, so take the new one.
    for (int attempt = 0; attempt < 10; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return "cannot lock " + what + " '" + target + "' (" + path + "): " + std::strerror(errno);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int why = errno;
            ::close(fd);
            if (why == EWOULDBLOCK)
                return what + " '" + target + "' is in use by another tesmar-sim run (it holds " + path +
                       "); give each run its own " + option;
            return "cannot lock " + what + " '" + target + "' (" + path + "): " + std::strerror(why);
        }
        struct stat held{}, named{};
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            g_lock_fd = fd;
            g_lock_path = path;
            std::atexit(remove_lock);
            return {};
        }
        ::close(fd);
    }
    return "cannot lock " + what + " '" + target + "' (" + path + "): it keeps changing";
}

OutputFile::OutputFile(const std::string &path, const std::string &kind) : path_(path), kind_(kind) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw std::runtime_error("cannot write " + kind + " file '" + path + "': " + std::strerror(errno));
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool OutputFile::flush() {
    size_t done = 0;
    while (error_.empty() && done < buffer_.size()) {
        ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) error_ = kind_ + " file '" + path_ + "' not written: " + std::strerror(n < 0 ? errno : EIO);
        else done += static_cast<size_t>(n);
    }
    buffer_.clear();
    return error_.empty();
}

}  // namespace tesmar::cli
