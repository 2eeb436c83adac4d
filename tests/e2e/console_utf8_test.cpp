// tesmar-sim's console on a terminal: a UTF-8 terminal shows the firmware's
// ISO 8859-1 as the characters they are ("Número" arrives as C3 BA), any
// other terminal or a pipe gets the raw byte FA, and the capture file always
// holds the raw bytes. The terminal is a pseudo-terminal made here.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const std::string kRaw = "N\xFA" "mero de arranques: 0\n\r";
const std::string kUtf8 = "N\xC3\xBA" "mero de arranques: 0\n\r";

struct Paths {
    std::filesystem::path dir;
    Paths() : dir(std::filesystem::temp_directory_path() / ("console_utf8_test_" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir);
    }
    ~Paths() { std::filesystem::remove_all(dir); }
};

std::string command(const Paths &p) {
    std::string emulator = TESMAR_EMULATOR;
    std::string sim = emulator.empty() ? std::string(TESMAR_SIM) : emulator + " " + TESMAR_SIM;
    std::filesystem::remove(p.dir / "eeprom.bin");
    return sim + " --for 1500ms --speed max --port1 none -q --eeprom " + (p.dir / "eeprom.bin").string() +
           " --capture2 " + (p.dir / "capture.bin").string();
}

std::string read_file(const std::filesystem::path &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs the command with stdin and stdout on a new pseudo-terminal, in the
// given locale; returns what the terminal received. Bounded in time.
std::string run_on_terminal(const std::string &cmd, const char *locale) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        setenv("LC_ALL", locale, 1);
        setenv("LANG", locale, 1);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    std::string out;
    if (pid < 0) return out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;   // EIO: the program ended and closed the terminal
    }
    ::close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
    return out;
}

TEST(ConsoleUtf8, TerminalShowsTheCharacters) {
    struct Case {
        const char *locale;
        const std::string &expected;
    } cases[] = {{"C.UTF-8", kUtf8}, {"C", kRaw}};
    for (const Case &c : cases) {
        Paths p;
        std::string cmd = command(p);
        std::string screen = run_on_terminal(cmd, c.locale);
        EXPECT_NE(screen.find(c.expected), std::string::npos) << c.locale << ": " << screen;
        EXPECT_EQ(read_file(p.dir / "capture.bin").rfind(kRaw, 0), 0u) << c.locale << ": the capture holds the raw bytes";
    }
}

TEST(ConsoleUtf8, PipeGetsTheRawBytes) {
    Paths p;
    std::string cmd = "LC_ALL=C.UTF-8 " + command(p) + " < /dev/null > " + (p.dir / "out.bin").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(read_file(p.dir / "out.bin").rfind(kRaw, 0), 0u);
}

}  // namespace
