// A device's stored contents kept in a file of a fixed size, saved so that
// a crash or a power failure leaves either the old contents or the new,
// never a mix: every save writes a temporary file FILE.tmp-XXXXXX in the same
// folder, syncs it, renames it over the old one and syncs the folder.
//
// A symbolic link is followed: the file it points to is the one rewritten. A
// file without write permission is loaded and never written. Temporary files
// a crashed save left beside the file are removed when it is attached.
// Messages name the file by what it holds ("EEPROM file").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace tesmar::sim {

class AtomicFile {
public:
    // What attach would do with a path, found without touching anything.
    struct Check {
        std::string target;       // the path after following links
        bool exists = false;      // false: attach creates it erased
        bool read_only = false;   // no write permission: loaded, never saved
    };

    // `what` names the file in messages ("EEPROM file"); `size` is the only
    // size a file may have.
    AtomicFile(std::string what, size_t size) : what_(std::move(what)), size_(size) {}

    // Checks that the path can be loaded and saved: a file of another size,
    // one that cannot be read, or a folder where no save can be made is
    // refused with the reason in *error. `folder_made_later`: the folder may
    // be missing (the caller creates it before attaching).
    bool check(const std::string &path, Check *check, std::string *error, bool folder_made_later = false) const;
    // Use this file: `contents` (size() bytes) loaded from it when it exists;
    // when it does not, the file is created holding `erased`, which
    // `contents` then holds too. Refused as check refuses, leaving the file
    // and `contents` untouched. `log` hears what was done.
    bool attach(const std::string &path, std::span<uint8_t> contents, uint8_t erased,
                const std::function<void(const std::string &)> &log, std::string *error);
    // No file from now on (saves do nothing): another owner has taken it.
    void detach() { path_.clear(); }
    // Saves `contents` (nothing without a file, or with a read-only one).
    bool save(std::span<const uint8_t> contents, std::string *error);

    size_t size() const { return size_; }
    const std::string &path() const { return path_; }
    bool read_only() const { return read_only_; }
    // Why the last save failed; empty while every save has worked.
    const std::string &save_error() const { return save_error_; }

private:
    std::string what_;
    size_t size_;
    std::string path_;
    std::string save_error_;
    bool read_only_ = false;
    unsigned mode_ = 0644;
};

}  // namespace tesmar::sim
