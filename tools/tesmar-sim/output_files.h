// The files a run writes, checked together before any of them is created,
// opened for writing or truncated: each must be writable, and no two may be
// the same file (by name, through symbolic or hard links), nor the same as a
// file the run reads.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tesmar::cli {

struct RunFile {
    std::string what;    // how the user named it: "--capture2", "--eeprom"...
    std::string path;
    std::string kind;    // for messages: "capture", "log", "trace"...
    bool output = true;  // false: only read (the firmware image, the stack report): a regular file when it exists
    bool check_access = true;   // false: its owner checks it (the EEPROM file)
};

// A path with its symbolic links followed as far as they lead (the last
// target may not exist yet).
std::string follow_links(const std::string &path);

// The first problem, as one line for the user, or "" when all is well.
// Devices and pipes (/dev/null, /dev/stdout) may be shared. A file that is
// only read must be a regular file (a FIFO would block the start for ever).
std::string check_run_files(const std::vector<RunFile> &files);

// Keeps other runs off a file this run writes for as long as it runs: an
// exclusive lock (flock) on "TARGET.lock" beside it; the file itself is no
// place for the lock, as every save replaces it. The lock file goes at exit.
// `target`: the file with its links followed; `what`, `option`: for the
// message. Returns "" when locked, else why not.
std::string lock_run_file(const std::string &target, const std::string &what, const std::string &option);

// A file the run streams to (a capture): created or truncated when opened,
// written in large pieces. The first write error is kept (the run then
// stops with it); later writes are not tried.
class OutputFile {
public:
    // Throws std::runtime_error naming the file when it cannot be opened.
    OutputFile(const std::string &path, const std::string &kind);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    void put(char c) {
        buffer_ += c;
        if (buffer_.size() >= kChunk) flush();
    }
    void write(const std::string &text) {
        buffer_ += text;
        if (buffer_.size() >= kChunk) flush();
    }
    // Writes what is buffered; false once a write has failed.
    bool flush();
    // "capture file 'x' not written: No space left on device", or "".
    const std::string &error() const { return error_; }

private:
    static constexpr size_t kChunk = 64 * 1024;
    int fd_ = -1;
    std::string path_, kind_, buffer_, error_;
};

}  // namespace tesmar::cli
