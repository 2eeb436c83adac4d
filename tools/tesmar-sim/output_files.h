// The files a run writes, checked together before any of them is created,
// opened for writing or truncated: each must be writable, and no two may be
// the same file (by name, through symbolic or hard links), nor the same as a
// file the run reads.
#pragma once

#include <string>
#include <vector>

namespace tesmar::cli {

struct RunFile {
    std::string what;    // how the user named it: "--capture2", "--eeprom"...
    std::string path;
    std::string kind;    // for messages: "capture", "log", "trace"...
    bool output = true;  // false: only read (the firmware image)
    bool check_access = true;   // false: its owner checks it (the EEPROM file)
};

// A path with its symbolic links followed as far as they lead (the last
// target may not exist yet).
std::string follow_links(const std::string &path);

// The first problem, as one line for the user, or "" when all is well.
// Devices and pipes (/dev/null, /dev/stdout) may be shared.
std::string check_run_files(const std::vector<RunFile> &files);

}  // namespace tesmar::cli
