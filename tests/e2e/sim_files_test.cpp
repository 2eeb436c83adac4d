// tesmar-sim and the user's files: a refused start writes nothing, no option
// may name a file another one writes, and EEPROM saves follow links, respect
// read-only files and end the run loudly when they fail. Also the options
// that must mean what they say.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

#include "program.h"

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace tesmar::test;

namespace {

// A file's size and digest, short enough to print when it differs.
std::string fingerprint(const std::string &path) {
    std::string bytes = read_file(path);
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return std::to_string(bytes.size()) + " bytes, digest " + std::to_string(h);
}

// The start-up count in an EEPROM file; -1 unless it is an EEPROM file with
// nothing else written.
int startup_count(const std::string &path) {
    std::string bytes = read_file(path);
    if (bytes.size() != 8192 || bytes.find_first_not_of('\xFF', 2) != std::string::npos) return -1;
    return static_cast<uint8_t>(bytes[0]) << 8 | static_cast<uint8_t>(bytes[1]);
}

// Everything in a folder, by name.
std::map<std::string, std::string> folder_state(const std::string &folder) {
    std::map<std::string, std::string> state;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder))
        state[entry.path().string()] = entry.is_regular_file() ? fingerprint(entry.path()) : "folder or link";
    return state;
}

std::vector<std::string> sim(std::vector<std::string> extra) {
    std::vector<std::string> args = {TESMAR_SIM, "--port1", "none"};
    // Defaults for what the test leaves out.
    for (const char *option : {"--port2", "--speed", "--for"})
        if (std::find(extra.begin(), extra.end(), option) == extra.end())
            args.insert(args.end(), {option, std::string(option) == "--port2" ? "none" : option[2] == 's' ? "max" : "1s"});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The program and the image it runs, copied where user nobody can reach
// them: the checkout may lie under a folder others cannot enter (a
// `mktemp -d` folder, a Debian 12 home, 0700), and nobody could then not
// even start the program. `why_not` says why a run as nobody cannot be
// made at all (the scratch folder itself out of reach); empty when it can.
class NobodysCopy {
public:
    NobodysCopy() {
        namespace fs = std::filesystem;
        program_ = dir_ / "tesmar-sim";
        std::error_code ec;
        fs::copy_file(TESMAR_SIM, program_, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            why_not_ = std::string("cannot copy ") + TESMAR_SIM + ": " + ec.message();
            return;
        }
        chmod(program_.c_str(), 0755);
        std::vector<std::string> needed = {program_};
        // The built-in images are found in TESMAR_IMAGE_DIR (CTest sets it).
        if (const char *images = std::getenv("TESMAR_IMAGE_DIR"); images && *images) {
            for (const auto &entry : fs::directory_iterator(images, ec)) {
                if (entry.path().extension() != ".so") continue;
                std::string copy = dir_ / entry.path().filename().string();
                fs::copy_file(entry.path(), copy, fs::copy_options::overwrite_existing, ec);
                chmod(copy.c_str(), 0755);
                needed.push_back(copy);
            }
            environment_.push_back({"TESMAR_IMAGE_DIR", dir_.path()});
        }
        why_not_ = unreachable(needed);
    }
    const std::string &program() const { return program_; }
    const std::string &why_not() const { return why_not_; }
    const std::vector<std::pair<std::string, std::string>> &environment() const { return environment_; }

private:
    // Probed by a child that becomes nobody: the first path must be
    // executable, the others readable.
    static std::string unreachable(const std::vector<std::string> &paths) {
        pid_t pid = fork();
        if (pid == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(255);
            for (size_t i = 0; i < paths.size() && i < 200; ++i)
                if (access(paths[i].c_str(), i == 0 ? X_OK : R_OK) != 0) _exit(static_cast<int>(1 + i));
            _exit(0);
        }
        int st = 0;
        if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return "cannot start a process as nobody";
        int code = WEXITSTATUS(st);
        if (code == 0) return "";
        if (code == 255) return "cannot become user nobody (uid/gid 65534)";
        return "user nobody cannot reach " + paths[static_cast<size_t>(code - 1)] + " (a folder above it is closed to others)";
    }

    ScratchDir dir_{"nobody"};
    std::string program_, why_not_;
    std::vector<std::pair<std::string, std::string>> environment_;
};

// A start that must be refused: exit 2, a message, and every file as it was.
struct RefusedStart {
    const char *name;
    // Makes the files in the folder; returns the options.
    std::function<std::vector<std::string>(const ScratchDir &)> setup;
    std::string message;
    bool as_nobody = false;
};

TEST(SimFiles, RefusedStartsLeaveEveryFileAsItWas) {
    HeldPort holder;
    ASSERT_NE(holder.port(), 0);
    const std::string held_port = std::to_string(holder.port());
    const std::string held = "tcp:" + held_port;

    std::vector<RefusedStart> cases = {
        {"EEPROM file as a capture",
         [](const ScratchDir &d) {
             write_file(d / "same.bin", eeprom_with_count(7));
             return std::vector<std::string>{"--eeprom", d / "same.bin", "--capture2", d / "same.bin"};
         },
         "are the same file"},
        {"EEPROM file through a hard link",
         [](const ScratchDir &d) {
             write_file(d / "e.bin", eeprom_with_count(7));
             link((d / "e.bin").c_str(), (d / "hard").c_str());
             return std::vector<std::string>{"--eeprom", d / "e.bin", "--capture1", d / "hard"};
         },
         "are the same file"},
        {"EEPROM file through a symbolic link, as the log",
         [](const ScratchDir &d) {
             write_file(d / "e.bin", eeprom_with_count(7));
             symlink("e.bin", (d / "sym").c_str());
             return std::vector<std::string>{"--eeprom", d / "e.bin", "--log", d / "sym"};
         },
         "are the same file"},
        {"two captures into one new file",
         [](const ScratchDir &d) {
             return std::vector<std::string>{"--eeprom", d / "e.bin", "--capture1", d / "c.txt", "--capture2",
                                             d.path() + "/./c.txt"};
         },
         "are the same file"},
        {"a trace where no file can be made",
         [](const ScratchDir &d) {
             write_file(d / "c1", "keep");
             write_file(d / "log", "old log\n");
             return std::vector<std::string>{"--eeprom", d / "new.bin", "--capture1", d / "c1", "--log", d / "log",
                                             "--trace", d / "missing/t.vcd"};
         },
         "missing' does not exist"},
        {"a port in use",
         [held](const ScratchDir &d) {
             write_file(d / "c2", "keep");
             write_file(d / "log", "old log\n");
             return std::vector<std::string>{"--eeprom", d / "new.bin", "--capture1", d / "c2", "--log", d / "log",
                                             "--port2", held};
         },
         "cannot listen on 127.0.0.1"},
        {"an EEPROM file in a folder nobody may write",
         [](const ScratchDir &d) {
             mkdir((d / "ro").c_str(), 0755);
             write_file(d / "ro/e.bin", eeprom_with_count(7));
             chmod((d / "ro/e.bin").c_str(), 0666);
             chmod((d / "ro").c_str(), 0555);
             return std::vector<std::string>{"--eeprom", d / "ro/e.bin"};
         },
         "cannot be saved", true},
    };
    // Empty names are mistakes, not "the default"; what is only read must be
    // a regular file (a FIFO would block the start for ever).
    for (const char *option : {"--eeprom", "--capture2", "--image", "--log", "--trace"})
        cases.push_back({option, [option](const ScratchDir &d) {
                             write_file(d / "log", "old log\n");
                             std::vector<std::string> args = {"--log", d / "log", option, ""};
                             if (std::string(option) != "--eeprom") args.insert(args.end(), {"--eeprom", d / "e.bin"});
                             if (std::string(option) == "--log") args.erase(args.begin(), args.begin() + 2);
                             return args;
                         },
                         std::string(option) + " needs a file name"});
    cases.push_back({"a FIFO as the image",
                     [](const ScratchDir &d) {
                         mkfifo((d / "image.elf").c_str(), 0644);
                         return std::vector<std::string>{"--eeprom", d / "e.bin", "--image", d / "image.elf"};
                     },
                     "image.elf' is not a regular file"});
    cases.push_back({"a FIFO as the stack report",
                     [](const ScratchDir &d) {
                         mkfifo((d / "stack.json").c_str(), 0644);
                         return std::vector<std::string>{"--eeprom", d / "e.bin", "--stack-report", d / "stack.json"};
                     },
                     "stack.json' is not a regular file"});
    cases.push_back({"a folder as the stack report",
                     [](const ScratchDir &d) {
                         mkdir((d / "stack").c_str(), 0755);
                         return std::vector<std::string>{"--eeprom", d / "e.bin", "--stack-report", d / "stack"};
                     },
                     "stack' is a folder, not a file"});
    // The page's port is opened before any file; a build without the web
    // view refuses --web just as early.
    cases.push_back({"the web page's port in use",
                     [held_port](const ScratchDir &d) {
                         write_file(d / "e.bin", eeprom_with_count(7));
                         write_file(d / "c1", "keep");
                         write_file(d / "c2", "keep too");
                         write_file(d / "log", "old log\n");
                         return std::vector<std::string>{"--eeprom", d / "e.bin", "--capture1", d / "c1", "--capture2",
                                                         d / "c2", "--log", d / "log", "--web", held_port};
                     },
#if TESMAR_WEB_VIEW
                     "web: cannot listen on 127.0.0.1:" + held_port});
#else
                     "the web view is not available in this build"});
#endif
    // Run as root, a case that needs a folder the program cannot write runs
    // it as nobody, from a copy nobody can reach wherever the checkout lies.
    std::optional<NobodysCopy> nobodys;
    if (geteuid() == 0) nobodys.emplace();
    for (const RefusedStart &c : cases) {
        ScratchDir dir("refused");
        std::vector<std::string> args = c.setup(dir);
        std::map<std::string, std::string> before = folder_state(dir.path());
        ChildOptions options;
        if (c.as_nobody && nobodys) {
            if (!nobodys->why_not().empty()) {
                std::printf("[  SKIPPED ] case \"%s\": %s\n", c.name, nobodys->why_not().c_str());
                RecordProperty(std::string("skipped: ") + c.name, nobodys->why_not());
                continue;
            }
            options.as_nobody = true;
            options.environment = nobodys->environment();
            args = sim(args);
            args[0] = nobodys->program();
        } else {
            args = sim(args);
        }
        Result r = Child(args, options).finish(20000);
        EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message)) << c.name;
        EXPECT_EQ(folder_state(dir.path()), before) << c.name << ": files created, changed or removed";
    }
}

TEST(SimFiles, EepromSavesFollowLinksKeepReadOnlyFilesAndCleanUp) {
    ScratchDir dir("saves");
    // Through a link: the file it names is updated, the link stays a link.
    write_file(dir / "real.bin", eeprom_with_count(7));
    ASSERT_EQ(symlink("real.bin", (dir / "link.bin").c_str()), 0);
    Result linked = Child(sim({"--eeprom", dir / "link.bin"})).finish(20000);
    EXPECT_EQ(linked.status, 0) << linked.err;
    EXPECT_EQ(startup_count(dir / "real.bin"), 8);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.bin"));

    // A read-only file is loaded and never written; the user is told.
    write_file(dir / "ro.bin", eeprom_with_count(7));
    chmod((dir / "ro.bin").c_str(), 0444);
    Result ro = Child(sim({"--eeprom", dir / "ro.bin"})).finish(20000);
    EXPECT_EQ(ro.status, 0) << ro.err;
    EXPECT_THAT(ro.err, HasSubstr("is read-only"));
    EXPECT_EQ(startup_count(dir / "ro.bin"), 7);

    // What an interrupted save left beside the file goes at the next start;
    // other files with similar names stay.
    write_file(dir / "e.bin", eeprom_with_count(7));
    write_file(dir / "e.bin.tmp-Ab12Z9", "half a save");
    write_file(dir / "e.bin.tmp-notes.txt", "mine");
    Result clean = Child(sim({"--eeprom", dir / "e.bin"})).finish(20000);
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "e.bin.tmp-Ab12Z9"));
    EXPECT_TRUE(std::filesystem::exists(dir / "e.bin.tmp-notes.txt"));
    EXPECT_EQ(startup_count(dir / "e.bin"), 8);
}

// A save that fails during the run (here: files may not grow past 4 KiB, as
// on a full disk) stops the run with its summary and a non-zero exit; the
// file keeps what it had.
TEST(SimFiles, FailedSaveEndsTheRunWithAnError) {
    ScratchDir dir("failed-save");
    write_file(dir / "e.bin", eeprom_with_count(7));
    ChildOptions options;
    options.file_size_limit = 4096;
    Result r = Child(sim({"--eeprom", dir / "e.bin"}), options).finish(20000);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("not saved"));
    EXPECT_THAT(r.err, HasSubstr("--- tesmar-sim summary ---"));
    EXPECT_EQ(startup_count(dir / "e.bin"), 7);
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "e.bin") << "left behind";
}

// Every file the run writes ends the run when a write fails (a full disk, a
// file-size limit), with its summary, a message naming the file and exit
// status 1, as a failed EEPROM save does. A file-size limit makes the write
// fail, it does not kill the program (SIGXFSZ).
TEST(SimFiles, FailedWriteOfAnyOutputEndsTheRunWithAnError) {
    const struct {
        const char *option;
        std::string file;   // "": t.vcd in the scratch folder, with a file-size limit
        const char *kind;
        const char *reason;
    } cases[] = {
        {"--capture1", "/dev/full", "capture", "No space left on device"},
        {"--capture2", "/dev/full", "capture", "No space left on device"},
        {"--log", "/dev/full", "log", "No space left on device"},
        {"--trace", "/dev/full", "trace", "No space left on device"},
        {"--trace", "", "trace", "File too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.file);
        ScratchDir dir("failed-write");
        ChildOptions options;
        std::string file = c.file;
        if (file.empty()) {
            file = dir / "t.vcd";
            options.file_size_limit = 16 * 1024;   // the EEPROM file (8 KiB) fits; the trace soon does not
        }
        Result r = Child(sim({"--eeprom", dir / "e.bin", "--for", "3s", c.option, file}), options).finish(20000);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_THAT(r.err, HasSubstr(std::string("tesmar-sim: the run stopped: ") + c.kind + " file '" + file +
                                     "' not written: " + c.reason));
        EXPECT_THAT(r.err, HasSubstr("--- tesmar-sim summary ---"));
    }
}

// Two runs on one EEPROM file would each count from what they loaded and
// save over each other: the second is refused while the first runs, by any
// name of the file, and the first leaves no lock behind.
TEST(SimFiles, SecondRunOnTheSameEepromFileIsRefused) {
    ScratchDir dir("eeprom-lock");
    write_file(dir / "e.bin", eeprom_with_count(7));
    ASSERT_EQ(symlink("e.bin", (dir / "link.bin").c_str()), 0);
    Child first(sim({"--eeprom", dir / "e.bin", "--for", "60s", "--speed", "realtime"}));
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (first.running() && Clock::now() < deadline && first.err_so_far().find("tesmar-sim: port 1") == std::string::npos)
        first.pump(20);
    ASSERT_TRUE(first.running()) << first.err_so_far();
    for (const std::string &name : {dir / "e.bin", dir / "link.bin", dir.path() + "/./e.bin"}) {
        Result second = Child(sim({"--eeprom", name})).finish(20000);
        EXPECT_EQ(second.status, 2) << name << ": " << second.err;
        EXPECT_THAT(second.err, HasSubstr("is in use by another tesmar-sim run")) << name;
    }
    Result r = first.stop();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(startup_count(dir / "e.bin"), 8);
    // Free again: the next run counts on.
    Result next = Child(sim({"--eeprom", dir / "link.bin"})).finish(20000);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(startup_count(dir / "e.bin"), 9);
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"e.bin", "link.bin"}));
}

// What a host types before the firmware has switched port 2's UART on waits
// for it, instead of reaching the line as framing errors: every character
// is received and echoed.
TEST(SimInput, HostBytesWaitForTheUartToBeSwitchedOn) {
    ScratchDir dir("early-input");
    ChildOptions options;
    options.input = "hello\r";
    Result r = Child({TESMAR_SIM, "--port1", "none", "--speed", "max", "--for", "3s", "--eeprom", dir / "e.bin", "--log",
                      dir / "events.log"},
                     options)
                   .finish(20000);
    EXPECT_EQ(r.status, 0) << r.err;
    for (char c : std::string("hello"))
        EXPECT_THAT(r.out, HasSubstr(std::string("Se acaba de recibir el caracter: ") + c + "\n")) << c;
    EXPECT_THAT(r.err, HasSubstr("port 2: "));
    EXPECT_THAT(r.err, ContainsRegex("port 2: [0-9]+ bytes from the board, 6 bytes to the board"));
    EXPECT_THAT(read_file(dir / "events.log"), Not(HasSubstr("framing error")));
}

TEST(SimOptions, OptionsThatCannotMeanWhatTheySayAreRefused) {
    ScratchDir dir("options");
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{TESMAR_SIM, "--port1", "none", "--port2", "none", "--for", ""}, "'' is not a time"},
        {{TESMAR_SIM, "--port1", "none", "--port2", "none", "--for", "1.2.3s"}, "'1.2.3s' is not a time"},
        {{TESMAR_SIM, "--port1", "none", "--port2", "none", "--for", "1s", "--send", "2@5s:x"}, "would never be sent"},
        {{TESMAR_SIM, "--port1", "none", "--port2", "none", "--for", "1s", "--fault", "rtc-absent@2s"},
         "would never start"},
    };
    for (const auto &c : cases) {
        Result r = Child(c.args).finish(10000);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_THAT(r.err, HasSubstr(c.message));
    }
}

// --image NAME with a file of that name in the current folder takes the
// file (here not an image, so the start is refused naming it); without
// such a file the name is a built-in image.
TEST(SimOptions, ImageNameOfAFileHereIsThatFile) {
    ScratchDir dir("image");
    write_file(dir / "delivered", "not an image");
    ChildOptions here;
    here.cwd = dir.path();
    Result file = Child(sim({"--eeprom", dir / "e.bin", "--image", "delivered"}), here).finish(10000);
    EXPECT_EQ(file.status, 2);
    EXPECT_THAT(file.err, HasSubstr("./delivered"));
    std::filesystem::remove(dir / "delivered");
    Result builtin = Child(sim({"--eeprom", dir / "e.bin", "--image", "delivered"}), here).finish(20000);
    EXPECT_EQ(builtin.status, 0) << builtin.err;
}

TEST(SimOptions, StackReportGoesWithAChipImage) {
    ScratchDir dir("stack_native");
    write_file(dir / "stack.json", "{}");
    Result r = Child(sim({"--eeprom", dir / "e.bin", "--stack-report", dir / "stack.json"})).finish(10000);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("--stack-report goes with a chip image"));
}

// watchdog-starve stops the image's root thread, whatever the firmware
// calls it: the watchdog resets the board 8.192 s later, natively and on
// the chip image.
TEST(SimFaults, WatchdogStarveResetsEitherImage) {
    std::vector<std::string> images = {"delivered", "communicator"};
#ifdef TESMAR_CHIP_IMAGE_DIR
    if (std::filesystem::exists(TESMAR_CHIP_IMAGE_DIR "/communicator/tesmar.elf"))
        images.push_back(TESMAR_CHIP_IMAGE_DIR "/communicator/tesmar.elf");
#endif
    for (const std::string &image : images) {
        ScratchDir dir("starve");
        Result r = Child(sim({"--eeprom", dir / "e.bin", "--image", image, "--for", "12s", "--fault", "watchdog-starve@3s",
                              "--log", dir / "events.log"}))
                       .finish(60000);
        EXPECT_EQ(r.status, 0) << image << r.err;
        EXPECT_THAT(r.err, HasSubstr("boots 2: power-on, watchdog time-out")) << image;
        EXPECT_THAT(read_file(dir / "events.log"), ContainsRegex("thread Main[A-Za-z]* stops running")) << image;
    }
}

// A fault the run cannot apply is refused before anything starts: one
// message, exit status 2, no file written.
TEST(SimFaults, FaultTheImageCannotTakeIsRefused) {
    const struct {
        std::vector<std::string> extra;
        std::string message;
    } cases[] = {
        {{"--fault", "modem-silent"}, "fault modem-silent needs --modem tcp:PORT"},
        {{"--fault", "no-such-fault"}, "unknown fault 'no-such-fault'"},
#ifdef TESMAR_ISS_PROGRAMS
        // A bare program: no kernel, no ConfigTable, no root thread.
        {{"--image", TESMAR_ISS_PROGRAMS "/count.elf", "--fault", "watchdog-starve@500ms"},
         "fault watchdog-starve needs the image's root thread"},
#endif
    };
    for (const auto &c : cases) {
        ScratchDir dir("refused_fault");
        std::vector<std::string> extra = {"--eeprom", dir / "e.bin", "--log", dir / "events.log"};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        Result r = Child(sim(extra)).finish(20000);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_THAT(r.err, HasSubstr(c.message));
        EXPECT_TRUE(folder_state(dir.path()).empty()) << c.message;
    }
}

#ifdef TESMAR_CHIP_IMAGE_DIR
// The summary of a chip image puts the chip build's worst case beside each
// thread's stack; without usable figures it says why and the run goes on.
TEST(SimStackSummary, StaticWorstCaseBesideEachThreadOrUnknownWithTheReason) {
    const std::string built = TESMAR_CHIP_IMAGE_DIR "/delivered";
    if (!std::filesystem::exists(built + "/tesmar.elf") || !std::filesystem::exists(built + "/tesmar.stack.json"))
        GTEST_SKIP() << "no chip image in " << built << " (make target)";
    ScratchDir dir("stack_summary");
    const std::string elf = dir / "tesmar.elf", beside = dir / "tesmar.stack.json";
    const std::string figures = read_file(built + "/tesmar.stack.json");
    struct Case {
        const char *name;
        std::function<std::vector<std::string>()> setup;   // extra options
        std::string in_summary;                             // a regular expression
        std::string said_at_start;                          // empty: nothing said
    };
    const Case cases[] = {
        {"figures beside the image", [&] { write_file(beside, figures); return std::vector<std::string>{}; },
         "  Main +priority +[0-9]+ +stack +900 +used +[0-9]+ +static +[0-9]+ +free +[0-9]+\n", ""},
        {"no file beside the image", [&] { return std::vector<std::string>{}; },
         "static: unknown: no stack report .*tesmar.stack.json", ""},
        {"malformed file", [&] { write_file(beside, figures.substr(0, figures.size() / 2)); return std::vector<std::string>{}; },
         "static: unknown: .*tesmar.stack.json: not a JSON file", "worst-case stack figures unknown: " + beside},
        {"named file missing", [&] { return std::vector<std::string>{"--stack-report", dir / "none.json"}; },
         "static: unknown: no stack report .*none.json", "worst-case stack figures unknown: no stack report"},
        {"another build of the image", [&] {
             write_file(beside, figures);
             write_file(elf, read_file(elf) + "x");   // trailing bytes: the same program, another file
             return std::vector<std::string>{};
         },
         "made for another build of the image", "made for another build of the image"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(elf, read_file(built + "/tesmar.elf"));
        std::filesystem::remove(beside);
        std::vector<std::string> options = {"--eeprom", dir / "e.bin", "--image", elf};
        for (const std::string &o : c.setup()) options.push_back(o);
        Result r = Child(sim(options)).finish(20000);
        EXPECT_EQ(r.status, 0) << r.err;
        const size_t summary = r.err.find("--- tesmar-sim summary ---");
        ASSERT_NE(summary, std::string::npos) << r.err;
        EXPECT_THAT(r.err.substr(summary), ContainsRegex(c.in_summary));
        EXPECT_THAT(r.err.substr(summary), HasSubstr("  maniobra         priority  2  stack   512  used"));
        if (c.said_at_start.empty())
            EXPECT_THAT(r.err.substr(0, summary), Not(HasSubstr("stack figures")));
        else
            EXPECT_THAT(r.err.substr(0, summary), HasSubstr(c.said_at_start));
    }
}
#endif

}  // namespace
