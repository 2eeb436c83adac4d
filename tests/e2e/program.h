// Running tesmar-sim (and other programs) as people run them: a child
// process with its output captured, TCP helpers on 127.0.0.1, scratch
// folders. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tesmar::test {

using Clock = std::chrono::steady_clock;

// The program under test: this build's, or another one named in the
// environment (to show what an older build did).
inline const char *sim_program() {
    const char *other = std::getenv("TESMAR_SIM_UNDER_TEST");
    return other && *other ? other : TESMAR_SIM_BUILT;
}
#define TESMAR_SIM ::tesmar::test::sim_program()

struct Result {
    int status = -1;   // exit status; -1 killed (at the time limit, or it ignored SIGTERM)
    std::string out, err;
};

struct ChildOptions {
    std::string cwd;          // run in this folder
    bool as_nobody = false;   // drop root to uid/gid 65534 (permission checks mean nothing to root)
    long file_size_limit = -1;   // bytes a file may grow to (a full disk, as far as writes can tell)
    std::vector<std::pair<std::string, std::string>> environment;   // set in the child's environment
    int stdout_fd = -1;          // the child's standard output instead of the captured pipe (a pipe, /dev/full)
    std::vector<int> closed;     // standard descriptors (0, 1, 2) the child starts with closed
    std::string input;           // what it reads on standard input (a pipe), then end of file
};

// A program that ends while the test still writes to it (a socket it has
// closed) shows as EPIPE on the write, never as a test killed by SIGPIPE:
// the test process ignores the signal; the programs it starts get the
// default back (Child), as they would from a shell.
inline const bool kTestIgnoresSigpipe = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// The cross build's emulator (empty on the host), which runs the programs.
inline std::vector<std::string> emulator_words() {
    std::vector<std::string> words;
    std::istringstream in(TESMAR_EMULATOR);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

class Child {
public:
    explicit Child(const std::vector<std::string> &args, const ChildOptions &options = {}) {
        int out[2], err[2], in[2] = {-1, -1};
        if (pipe(out) != 0 || pipe(err) != 0) return;
        // Small input fits the pipe: written now, before the program starts.
        if (!options.input.empty() && (options.input.size() > 4096 || pipe(in) != 0 ||
                                       write(in[1], options.input.data(), options.input.size()) !=
                                           static_cast<ssize_t>(options.input.size())))
            return;
        if (in[1] >= 0) close(in[1]);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(options.stdout_fd >= 0 ? options.stdout_fd : out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
            int null = in[0] >= 0 ? in[0] : open("/dev/null", O_RDONLY);
            dup2(null, 0);
            for (int fd = 3; fd < 64; ++fd) close(fd);   // the test's own pipes and sockets stay with the test
            for (int fd : options.closed) close(fd);
            for (const auto &[name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
            signal(SIGPIPE, SIG_DFL);
            if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
            if (options.file_size_limit >= 0) {
                rlimit limit{static_cast<rlim_t>(options.file_size_limit), static_cast<rlim_t>(options.file_size_limit)};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            // As from a shell: a write past the limit raises SIGXFSZ, which
            // kills a program unless it ignores the signal itself.
            signal(SIGXFSZ, SIG_DFL);
            if (options.as_nobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
            std::vector<std::string> words = emulator_words();
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char *> argv;
            for (const std::string &a : words) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        if (in[0] >= 0) close(in[0]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Child() { stop(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0 || done_) return false;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            done_ = true;
            result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        return !done_;
    }
    // Reads its output for a while (keeps its pipes from filling).
    void pump(int ms) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        do drain(std::min(ms, 20));
        while (Clock::now() < deadline);
    }
    const std::string &err_so_far() const { return result_.err; }
    // Its output so far, reading for up to `wait_ms` more.
    const std::string &out_so_far(int wait_ms) {
        drain(wait_ms);
        return result_.out;
    }
    const std::string &err_so_far(int wait_ms) {
        drain(wait_ms);
        return result_.err;
    }
    // Ctrl-C, as a user stops a program that runs until interrupted.
    void interrupt() {
        if (pid_ > 0 && running()) kill(pid_, SIGINT);
    }
    // Waits for the end (reading its output meanwhile); stops it at the limit.
    Result finish(int limit_ms) {
        auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
        while (running() && Clock::now() < deadline) drain(20);
        return stop();
    }
    // SIGTERM, then SIGKILL if it does not end within 5 s.
    Result stop() {
        if (pid_ > 0 && running()) {
            kill(pid_, SIGTERM);
            auto deadline = Clock::now() + std::chrono::seconds(5);
            while (running() && Clock::now() < deadline) drain(20);
            if (running()) {
                kill(pid_, SIGKILL);
                int st = 0;
                waitpid(pid_, &st, 0);
                done_ = true;
                result_.status = -1;
            }
        }
        drain(0);
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
        out_ = err_ = -1;
        return result_;
    }

private:
    void drain(int wait_ms) {
        if (out_ < 0) return;
        pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (::poll(p, 2, wait_ms) <= 0) return;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(n));
        }
    }
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool done_ = false;
    Result result_;
};

inline int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A TCP port on 127.0.0.1 that this process listens on, so that no other
// program can; given up at the end. port() is 0 when it could not be had.
class HeldPort {
public:
    HeldPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 1) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~HeldPort() {
        if (fd_ >= 0) close(fd_);
    }
    HeldPort(const HeldPort &) = delete;
    HeldPort &operator=(const HeldPort &) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A connection to 127.0.0.1:port, or -1. `receive_buffer` > 0 shrinks the
// socket's receive buffer (a client that reads little fills it soon).
inline int connect_to(int port, int receive_buffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

// Waits (bounded) until the program listens on the port; probes with a
// connection that closes at once.
inline bool wait_listening(Child &child, int port, int limit_ms = 10000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (child.running() && Clock::now() < deadline) {
        if (int fd = connect_to(port); fd >= 0) {
            close(fd);
            return true;
        }
        child.pump(50);
    }
    return false;
}

// A scratch folder, removed with everything in it at the end.
class ScratchDir {
public:
    explicit ScratchDir(const std::string &name) {
        const char *tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tesmar-" + name + "-" + std::to_string(getpid());
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        chmod(path_.c_str(), 0777);
    }
    ~ScratchDir() {
        chmod(path_.c_str(), 0777);
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// tesmar-sim with a TCP connection (`port_option`: --port2 or --modem) on a
// free port, its EEPROM file and event log in a scratch folder of its own.
// The one way the e2e tests start a simulator that clients connect to.
class SimProcess {
public:
    SimProcess(const std::string &port_option, std::vector<std::string> extra = {},
               const std::string &image = "communicator")
        : dir_("sim-" + std::to_string(next_serial())) {
        for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
            port_ = free_port();
            std::vector<std::string> args = {TESMAR_SIM, "--image", image, port_option, "tcp:" + std::to_string(port_),
                                             "--port1", "none", "--eeprom", dir_ / "e.bin", "--log", dir_ / "events.log"};
            args.insert(args.end(), extra.begin(), extra.end());
            child_ = std::make_unique<Child>(args);
            ready_ = wait_listening(*child_, port_);
            if (!ready_) child_->stop();
        }
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    Child &child() { return *child_; }
    Result stop() { return child_->stop(); }
    // The event log so far.
    std::string log() const { return read_file(dir_ / "events.log"); }
    // A file in its scratch folder (e.bin: the EEPROM, events.log: the log).
    std::string path(const std::string &name) const { return dir_ / name; }
    // A tesmar-plc command line against this simulator.
    std::vector<std::string> plc_args(std::vector<std::string> args, const char *timeout_s = "5") const {
        std::vector<std::string> full = {TESMAR_PLC, "--port", std::to_string(port_), "--timeout", timeout_s};
        full.insert(full.end(), args.begin(), args.end());
        return full;
    }
    // Runs tesmar-plc against it (at most 20 s), reading the simulator's
    // output meanwhile so that it never blocks on a full pipe.
    Result run_plc(std::vector<std::string> args, const char *timeout_s = "5") {
        Child c(plc_args(std::move(args), timeout_s));
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (c.running() && Clock::now() < deadline) {
            c.pump(20);
            child_->pump(0);
        }
        return c.finish(0);
    }

private:
    static int next_serial() {
        static int serial = 0;
        return ++serial;
    }
    ScratchDir dir_;
    std::unique_ptr<Child> child_;
    int port_ = 0;
    bool ready_ = false;
};

// An EEPROM image whose start-up count (the big-endian word at 0) is `count`.
inline std::string eeprom_with_count(unsigned count) {
    std::string bytes(8192, '\xFF');
    bytes[0] = static_cast<char>(count >> 8);
    bytes[1] = static_cast<char>(count & 0xFF);
    return bytes;
}

// Sockets the process holds open.
inline int open_sockets(pid_t pid) {
    int n = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code lec;
        std::string target = std::filesystem::read_symlink(entry.path(), lec).string();
        if (target.rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

// Resident size of a process in KiB (VmRSS), or -1.
inline long resident_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

}  // namespace tesmar::test
