#include "devices/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace tesmar::sim {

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

// Write a temporary file beside `path`, sync it, rename it over `path` and
// sync the folder: the file is always either old or new, whole.
bool write_atomically(const std::string &path, unsigned mode, std::span<const uint8_t> bytes, std::string *error) {
    namespace fs = std::filesystem;
    const std::string folder = folder_of(path);
    std::string name = (fs::path(folder) / (fs::path(path).filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        *error = "cannot create a temporary file in '" + folder + "': " + std::strerror(errno);
        return false;
    }
    auto fail = [&](const char *step) {
        *error = std::string(step) + " '" + name + "': " + std::strerror(errno);
        ::close(fd);
        ::unlink(name.c_str());
        return false;
    };
    if (::fchmod(fd, mode) != 0) return fail("cannot set the mode of");
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) return fail("cannot write");
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("cannot sync");
    ::close(fd);
    if (::rename(name.c_str(), path.c_str()) != 0) {
        *error = "cannot rename '" + name + "' to '" + path + "': " + std::strerror(errno);
        ::unlink(name.c_str());
        return false;
    }
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// "an EEPROM file", "a clock file".
std::string with_article(const std::string &what) {
    const bool vowel = !what.empty() && std::string("AEIOUaeiou").find(what[0]) != std::string::npos;
    return (vowel ? "an " : "a ") + what;
}

}  // namespace

bool AtomicFile::check(const std::string &path, Check *check, std::string *error, bool folder_made_later) const {
    auto fail = [&](const std::string &why) {
        if (error) *error = why;
        return false;
    };
    if (path.empty()) return fail("the " + what_ + " name is empty");
    // Follow links to the file they name (which may not exist yet).
    std::string target = path;
    struct stat st{};
    bool exists = false;
    for (int hops = 0;; ++hops) {
        if (::lstat(target.c_str(), &st) != 0) {
            if (errno != ENOENT) return fail("cannot use " + what_ + " '" + path + "': " + std::strerror(errno));
            break;
        }
        if (!S_ISLNK(st.st_mode)) {
            exists = true;
            break;
        }
        if (hops == 40) return fail(what_ + " '" + path + "': too many levels of symbolic links");
        std::error_code ec;
        std::filesystem::path next = std::filesystem::read_symlink(target, ec);
        if (ec) return fail("cannot follow " + what_ + " link '" + target + "': " + ec.message());
        target = next.is_absolute() ? next.string() : (std::filesystem::path(folder_of(target)) / next).string();
    }
    const std::string folder = folder_of(target);
    Check result{target, exists, false};
    if (exists) {
        if (!S_ISREG(st.st_mode)) return fail(what_ + " '" + path + "' is not a regular file");
        if (st.st_size != static_cast<off_t>(size_))
            return fail(what_ + " '" + path + "' has " + std::to_string(st.st_size) + " bytes; " + with_article(what_) +
                        " holds exactly " + std::to_string(size_));
        if (::faccessat(AT_FDCWD, target.c_str(), R_OK, AT_EACCESS) != 0)
            return fail("cannot read " + what_ + " '" + path + "': " + std::strerror(errno));
        // No write bit at all, or no permission for this user: the user
        // keeps the file as it is.
        result.read_only = (st.st_mode & 0222) == 0 || ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0;
        if (!result.read_only && !writable_folder(folder))
            return fail(what_ + " '" + path + "' cannot be saved: no permission to create files in '" + folder +
                        "' (saves replace the file through a temporary file beside it)");
    } else if (!folder_made_later) {
        struct stat fs{};
        if (::stat(folder.c_str(), &fs) != 0 || !S_ISDIR(fs.st_mode))
            return fail("cannot create " + what_ + " '" + path + "': folder '" + folder + "' does not exist");
        if (!writable_folder(folder))
            return fail("cannot create " + what_ + " '" + path + "': no permission to create files in '" + folder + "'");
    }
    if (check) *check = result;
    return true;
}

bool AtomicFile::attach(const std::string &path, std::span<uint8_t> contents, uint8_t erased,
                        const std::function<void(const std::string &)> &log, std::string *error) {
    auto fail = [&](const std::string &why) {
        if (error) *error = why;
        return false;
    };
    Check found;
    if (!check(path, &found, error)) return false;
    const std::string &target = found.target;
    // Leftovers of a save that a crash or a power failure interrupted.
    if (!found.read_only) {
        std::error_code ec;
        const std::string name = std::filesystem::path(target).filename().string();
        for (const auto &entry : std::filesystem::directory_iterator(folder_of(target), ec)) {
            std::string entry_name = entry.path().filename().string();
            if (!is_save_leftover(entry_name, name) || !entry.is_regular_file(ec)) continue;
            if (::unlink(entry.path().c_str()) == 0) log("removed " + entry.path().string() + ", left by an interrupted save");
        }
    }
    if (!found.exists) {
        const std::vector<uint8_t> blank(size_, erased);
        std::string why;
        if (!write_atomically(target, 0644, blank, &why)) return fail("cannot create " + what_ + " '" + path + "': " + why);
        std::copy(blank.begin(), blank.end(), contents.begin());
        path_ = target;
        mode_ = 0644;
        read_only_ = false;
        save_error_.clear();
        log("created erased " + what_ + " " + path);
        return true;
    }
    int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot read " + what_ + " '" + path + "': " + std::strerror(errno));
    struct stat st{};
    std::vector<uint8_t> loaded(size_);
    size_t got = 0;
    while (got < size_) {
        ssize_t n = ::read(fd, loaded.data() + got, size_ - got);
        if (n <= 0) {
            int e = n < 0 ? errno : EIO;
            ::close(fd);
            return fail("cannot read " + what_ + " '" + path + "': " + std::strerror(e));
        }
        got += static_cast<size_t>(n);
    }
    ::fstat(fd, &st);
    ::close(fd);
    std::copy(loaded.begin(), loaded.end(), contents.begin());
    path_ = target;
    mode_ = st.st_mode & 07777;
    read_only_ = found.read_only;
    save_error_.clear();
    log("contents from " + what_ + " " + path + (read_only_ ? " (read-only: never written)" : ""));
    return true;
}

bool AtomicFile::save(std::span<const uint8_t> contents, std::string *error) {
    if (path_.empty() || read_only_) return true;
    if (write_atomically(path_, mode_, contents, error)) return true;
    save_error_ = *error;
    return false;
}

}  // namespace tesmar::sim
