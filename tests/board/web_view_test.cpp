// What the web page does to a running board: watching changes nothing (same
// event log with and without it), commands act at once in board time, and
// refused commands leave the run exactly as it would have been.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "board.h"
#include "board_clocks.h"
#include "board_view.h"
#include "faults.h"
#include "modem_bridge.h"
#include "root_thread.h"

using namespace tesmar;
using namespace tesmar::sim;
using ::testing::HasSubstr;

namespace {

constexpr Cycles kSlice = 4'000'000;   // 50 ms, as tesmar-sim runs at full speed

struct Outcome {
    uint64_t digest;
    uint64_t entries;
    std::string console;
};

// The page as tesmar-sim sets it up for `board`.
web::BoardView::Setup setup_for(Board &board, bool realtime) {
    return {"delivered", nullptr, realtime, {}, cli::root_thread_entry(board)};
}

// Runs the delivered image for `length`, typing "a" on port 2 at 1 s, in
// slices; with a page, the page sees every slice and may act at `at`.
Outcome run(Cycles length, bool with_page, const std::vector<std::string> &commands = {}, Cycles at = 0) {
    Board board("delivered");
    board.power_on();
    board.serial.far_end(2).send("a", kSecond);
    std::unique_ptr<web::BoardView> page;
    if (with_page) page = std::make_unique<web::BoardView>(board, setup_for(board, false));
    bool sent = false;
    while (board.engine.now() < length) {
        Cycles target = std::min(length, board.engine.now() + kSlice);
        if (page) {
            if (!sent && board.engine.now() >= at) {
                for (const std::string &c : commands) EXPECT_NE(page->apply(c), "") << c;
                sent = true;
            }
            target = page->allowed(target);
            page->update_json(1.0);
        }
        board.engine.run_until(target);
    }
    return {board.log().digest(), board.log().total(), board.serial.far_end(2).text()};
}

TEST(WebView, WatchingLeavesTheEventLogAsItWas) {
    Outcome without = run(6 * kSecond, false);
    Outcome with = run(6 * kSecond, true);
    EXPECT_THAT(without.console, HasSubstr("Se acaba de recibir el caracter: a"));
    EXPECT_GT(without.entries, 100u);
    EXPECT_EQ(with.entries, without.entries);
    EXPECT_EQ(with.digest, without.digest);
    EXPECT_EQ(with.console, without.console);
}

TEST(WebView, RefusedCommandsChangeNothing) {
    const std::vector<std::string> refused = {
        "",                          // empty
        "launch rockets",            // unknown command
        "input 3 41",                // no port 3
        "input 2 4",                 // odd number of hex digits
        "input 2 zz",                // not hex
        "input 2 " + std::string(514, 'a'),   // more than 256 bytes
        "input 2",                   // missing bytes
        "fault rtc-absent maybe",    // neither on nor off
        "fault no-such-fault on",    // unknown fault
        "fault rtc-absent off",      // already off
        "fault watchdog-starve off", // cannot be switched off
        "fault modem-silent on",     // needs the modem
        "step tick",                 // not paused
        "step forever",              // no such step
        "speed warp",                // no such pace
        "registers on",              // needs the communicator
        "write-word 1 2",            // needs the communicator
        "pause now",                 // extra word
        "reset please",              // extra word
        std::string(2000, 'x'),      // too long
    };
    Outcome reference = run(4 * kSecond, true);
    Outcome refused_run = run(4 * kSecond, true, refused, 2 * kSecond);
    EXPECT_EQ(refused_run.entries, reference.entries);
    EXPECT_EQ(refused_run.digest, reference.digest);
}

TEST(WebView, PauseAndStepsAreExactInBoardTime) {
    Board board("delivered");
    web::BoardView page(board, setup_for(board, true));
    board.engine.run_until(kSecond);
    EXPECT_EQ(page.apply("step tick"), "step: pause the board first");
    ASSERT_EQ(page.apply("pause"), "");
    EXPECT_TRUE(page.paused());
    EXPECT_EQ(page.allowed(board.engine.now() + kSlice), board.engine.now());

    // Run slices end at the first hook at or after their end.
    Cycles start = board.engine.now();
    ASSERT_EQ(page.apply("step tick"), "");
    EXPECT_EQ(page.apply("step second"), "step: a step is still running");
    Cycles until = page.allowed(board.engine.now() + kSlice);
    EXPECT_EQ(until, start + kTick);
    board.engine.run_until(until);
    EXPECT_EQ(page.allowed(board.engine.now() + kSlice), board.engine.now());

    start = board.engine.now();
    ASSERT_EQ(page.apply("step second"), "");
    // The step may take several slices; each stops at the step's end at the
    // latest: at the first hook at or after it, which is past it by less
    // than that hook's cycles, with an interrupt's entry and exit charged
    // beside it at the most.
    while (page.allowed(board.engine.now() + kSlice) > board.engine.now())
        board.engine.run_until(page.allowed(board.engine.now() + kSlice));
    const CpuCosts &c = board.native()->costs();
    const Cycles dearest_hook = std::max({c.function_entry, c.function_exit, c.register_access, c.kernel_call,
                                          c.kernel_pure, c.context_switch});
    EXPECT_GE(board.engine.now(), start + kSecond);
    EXPECT_LT(board.engine.now(), start + kSecond + dearest_hook + c.interrupt_entry + c.interrupt_exit);

    ASSERT_EQ(page.apply("run"), "");
    EXPECT_FALSE(page.paused());
    EXPECT_EQ(page.allowed(board.engine.now() + kSlice), board.engine.now() + kSlice);
    ASSERT_EQ(page.apply("speed max"), "");
    EXPECT_FALSE(page.realtime());
}

// Console lines that start with `prefix` between two board times.
int lines_between(const std::string &console, const std::vector<Cycles> &starts, Cycles from, Cycles to,
                  const std::string &prefix) {
    int n = 0;
    for (size_t at = console.find(prefix); at != std::string::npos; at = console.find(prefix, at + 1))
        if (starts.size() > at && starts[at] >= from && starts[at] < to) ++n;
    return n;
}

TEST(WebView, ClockFaultSwitchedWhileRunning) {
    Board board("delivered");
    web::BoardView page(board, setup_for(board, true));
    std::vector<Cycles> starts;   // board time of each console byte
    const Subscription console_bytes =
        board.serial.far_end(2).observe_chars([&](const SerialEndpoint::Heard &) { starts.push_back(board.engine.now()); });
    board.engine.run_until(3 * kSecond);
    ASSERT_EQ(page.apply("fault rtc-absent on"), "");
    board.engine.run_until(8 * kSecond);
    ASSERT_EQ(page.apply("fault rtc-absent off"), "");
    board.engine.run_until(10 * kSecond);
    ASSERT_EQ(page.apply("reset"), "");
    board.engine.run_until(14 * kSecond);
    std::string console = board.serial.far_end(2).text();
    ASSERT_EQ(console.size(), starts.size());
    EXPECT_GE(lines_between(console, starts, 1 * kSecond, 3 * kSecond, "Hora:"), 2);
    // A line under way when the clock goes may still finish.
    EXPECT_EQ(lines_between(console, starts, 4 * kSecond, 8 * kSecond, "Hora:"), 0);
    // The clock kept counting while off the bus: its lines come straight back.
    EXPECT_GE(lines_between(console, starts, 8 * kSecond, 10 * kSecond, "Hora:"), 1);
    EXPECT_EQ(board.engine.boots(), 2u);
    EXPECT_GE(lines_between(console, starts, 11 * kSecond, 14 * kSecond, "Hora:"), 2);
    EXPECT_THAT(console, HasSubstr("N\xFA" "mero de arranques: 1"));

    std::string update = page.update_json(1.0);
    EXPECT_THAT(update, HasSubstr("\"rtc-absent\":false"));
    EXPECT_THAT(update, HasSubstr("N\\u00famero de arranques: 1"));   // ISO 8859-1 as the code point
    EXPECT_THAT(update, HasSubstr("\"boots\":2"));
    std::string log;
    for (const LogEntry &e : board.log().entries()) log += e.source + " " + e.text + "\n";
    EXPECT_THAT(log, HasSubstr("page fault rtc-absent on"));
    EXPECT_THAT(log, HasSubstr("page reset button"));
}

TEST(WebView, UpdatesCarryPinsBytesAndTheEeprom) {
    Board board("delivered");
    web::BoardView page(board, setup_for(board, true));
    std::string hello = page.hello_json();
    EXPECT_THAT(hello, HasSubstr("\"signals\":[\"U1TX\",\"U1RX\",\"RF1\",\"U2TX\",\"U2RX\",\"SCL\",\"SDA\",\"RB3\",\"RB4\",\"RF0\"]"));
    EXPECT_THAT(hello, HasSubstr("\"name\":\"watchdog-starve\""));
    EXPECT_THAT(hello, ::testing::Not(HasSubstr("modem-silent")));
    page.update_json(1.0);
    board.engine.run_until(kSecond);
    std::string update = page.update_json(1.0);
    EXPECT_THAT(update, HasSubstr("\"port2\":\"N\\u00famero de arranques: 0\\u000a\\u000d"));
    // The start-up counter went from ffff to 0000 in this second.
    EXPECT_THAT(update, HasSubstr("\"eeprom\":\"0000ffff"));
    // The heartbeat toggled every 250 ms: edges of RB3 (signal 7) in the window.
    size_t edges = update.find("\"edges\":[");
    ASSERT_NE(edges, std::string::npos);
    // Nothing new: no EEPROM, no bytes.
    std::string quiet = page.update_json(1.0);
    EXPECT_THAT(quiet, ::testing::Not(HasSubstr("\"eeprom\"")));
    EXPECT_THAT(quiet, ::testing::Not(HasSubstr("\"port2\"")));
    // A page that connects now gets what port 2 said so far.
    EXPECT_THAT(page.hello_json(), HasSubstr("\"history2\":\"N\\u00famero de arranques: 0"));
}

// What the page types before the firmware has switched the port's UART on
// waits for it, as a host's bytes do, instead of reaching the line as
// framing errors.
TEST(WebView, InputBeforeTheUartIsOnWaitsForIt) {
    Board board("delivered");
    web::BoardView page(board, setup_for(board, false));
    EXPECT_EQ(page.apply("input 2 6869"), "");   // "hi" at power-on, UART2 still off
    while (board.engine.now() < kSecond) board.engine.run_until(page.allowed(board.engine.now() + kSlice));
    const std::string console = board.serial.far_end(2).text();
    EXPECT_THAT(console, HasSubstr("Se acaba de recibir el caracter: h"));
    EXPECT_THAT(console, HasSubstr("Se acaba de recibir el caracter: i"));
    for (const sim::LogEntry &entry : board.log().entries())
        EXPECT_EQ(entry.text.find("framing error"), std::string::npos) << entry.text;
}

// A page that connects late gets the history the board keeps: the event
// log's events (which a minute of console bytes, one entry each, must not
// push out) and the strip's last seconds as the updates drew them.
TEST(WebView, LatePageGetsTheKeptLogAndTheStrip) {
    Board board("delivered");
    board.keep_histories(false);   // as tesmar-sim runs: the log keeps its newest entries only
    web::BoardView page(board, setup_for(board, false));
    const Cycles length = 70 * kSecond;
    while (board.engine.now() < length) {
        board.engine.run_until(std::min(length, board.engine.now() + kSlice));
        page.update_json(1.0);
    }
    const std::string hello = page.hello_json();
    // Events from the start-up, a minute and more of console bytes ago.
    EXPECT_THAT(hello, HasSubstr("\"uart2\",\"on: 58139.5 baud"));
    EXPECT_THAT(hello, HasSubstr("\"uart2\",\"tx "));   // and the newest bytes
    // The heartbeat (RB3, signal 7) toggles every 250 ms: about 16 edges in
    // the 4 s strip, all inside it.
    size_t strip = hello.find("\"strip\":[");
    ASSERT_NE(strip, std::string::npos);
    std::vector<std::vector<double>> signals;
    size_t at = strip + 9;
    for (int s = 0; s < 10; ++s) {
        size_t open = hello.find('[', at), close = hello.find(']', open);
        std::vector<double> numbers;
        std::string list = hello.substr(open + 1, close - open - 1);
        for (size_t i = 0; i < list.size();) {
            size_t comma = std::min(list.find(',', i), list.size());
            numbers.push_back(std::stod(list.substr(i, comma - i)));
            i = comma + 1;
        }
        signals.push_back(numbers);
        at = close + 1;
    }
    const std::vector<double> &rb3 = signals[7];
    ASSERT_GE(rb3.size(), 2u * 14) << hello.substr(strip, 400);
    EXPECT_LE(rb3.size(), 2u * 18);
    for (size_t i = 0; i < rb3.size(); i += 2) {
        EXPECT_GE(rb3[i], 70.0 - web::BoardView::kWindowSeconds);
        EXPECT_LE(rb3[i], 70.0);
    }
}

// A TCP port on 127.0.0.1 that nothing listens on now.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) != 0)
        ADD_FAILURE() << "no free port";
    ::close(fd);
    return ntohs(a.sin_port);
}

// The page offers the fault table's faults: every one with the modem, all
// but the modem's without it.
TEST(WebView, PageOffersEveryFaultOfTheTable) {
    for (bool with_modem : {false, true}) {
        Board board("communicator");
        std::unique_ptr<cli::ModemBridge> bridge;
        if (with_modem) bridge = std::make_unique<cli::ModemBridge>(board, free_port());
        web::BoardView page(board, {"communicator", bridge.get(), false, {}, cli::root_thread_entry(board)});
        const std::string hello = page.hello_json(), update = page.update_json(1.0);
        for (const cli::FaultKind &f : cli::fault_kinds()) {
            const bool offered = with_modem || f.needs != cli::FaultKind::kModem;
            const std::string entry = "{\"name\":\"" + std::string(f.name) + "\"";
            EXPECT_EQ(hello.find(entry) != std::string::npos, offered) << f.name << (with_modem ? " with" : " without") << " the modem";
            EXPECT_EQ(update.find("\"" + std::string(f.name) + "\":false") != std::string::npos, offered) << f.name;
        }
    }
}

// The register table is a client of the modem bridge like tesmar-plc: its
// requests are the bridge's, answered in turn, and a write reads back.
TEST(WebView, RegisterTableGoesThroughTheModemBridge) {
    Board board("communicator");
    const int port = free_port();
    cli::ModemBridge bridge(board, port);
    web::BoardView page(board, {"communicator", &bridge, false, {}, cli::root_thread_entry(board), port});
    ASSERT_EQ(page.apply("registers on"), "");
    auto run_slices = [&](Cycles length) {
        const Cycles end = board.engine.now() + length;
        while (board.engine.now() < end) {
            bridge.poll();
            const Cycles next = page.allowed(std::min(end, board.engine.now() + kSlice));
            // A request the bridge does not hold yet, or an answer the page
            // has not read yet, is in the loopback socket: let it arrive
            // before board time moves on, so the run does not race the host.
            for (int i = 0; i < 2000 && page.register_requests_in_flight() > 0 && bridge.counts().waiting == 0; ++i) {
                ::usleep(1000);
                bridge.poll();
                page.allowed(board.engine.now());
            }
            board.engine.run_until(next);
        }
    };
    run_slices(2 * kSecond);
    ASSERT_EQ(page.apply("write-word 8 1234"), "");
    run_slices(kSecond);
    const std::string update = page.update_json(1.0);
    EXPECT_THAT(update, HasSubstr("\"registers\":{\"polling\":true,\"words\":["));
    EXPECT_THAT(update, HasSubstr(",1234,")) << update.substr(update.find("\"registers\""), 300);
    EXPECT_THAT(update, HasSubstr("\"error\":\"\""));
    const cli::ModemBridge::Counts c = bridge.counts();
    EXPECT_GE(c.requests, 3u);
    EXPECT_EQ(c.refused, 0u);
    EXPECT_EQ(c.answered + c.waiting, c.requests);
}

// Power cycle cuts the board's power: nothing of the chip runs while it is
// off, chip RAM is lost, and the firmware starts as from power-on.
TEST(WebView, PowerCycleCutsThePower) {
    Board board("delivered");
    web::BoardView page(board, setup_for(board, false));
    board.engine.run_until(kSecond);
    board.fw<int>("iseterror") = 12345;   // a variable of chip RAM, 0 at power-on
    const Cycles cut = board.engine.now();
    ASSERT_EQ(page.apply("power-cycle"), "");
    board.engine.run_until(cut + board.cycles_ms(1));
    EXPECT_TRUE(board.engine.powered_down());
    const uint32_t toggles = board.chip.portb.toggles(3);
    EXPECT_NE(page.apply("power-cycle"), "") << "the board is off already";
    const Cycles off = board.engine.from_ns(cli::kPowerCutDefaultNs);
    board.engine.run_until(cut + off - board.cycles_ms(1));
    EXPECT_EQ(board.chip.portb.toggles(3), toggles) << "the heartbeat ran without power";
    board.engine.run_until(cut + off + kSecond);
    EXPECT_EQ(board.engine.boots(), 2u);
    EXPECT_EQ(board.engine.reset_causes(), std::vector<std::string>{"power cut"});
    EXPECT_EQ(board.chip.system.rcon() & 0x3u, 0x3u) << "power-on and brown-out reset flags";
    EXPECT_EQ(board.fw<int>("iseterror"), 0);
    std::string log;
    for (const LogEntry &e : board.log().entries()) log += e.source + " " + e.text + "\n";
    EXPECT_THAT(log, HasSubstr("page power cycle"));
}

// watchdog-starve stops the image's root thread, whatever it is called:
// the watchdog resets the board, and the switch goes off with that reset.
TEST(WebView, WatchdogStarveResetsTheBoardAndEndsWithTheReset) {
    for (const char *image : {"delivered", "communicator"}) {
        Board board(image);
        web::BoardView page(board, {image, nullptr, false, {}, cli::root_thread_entry(board)});
        board.engine.run_until(kSecond);
        ASSERT_EQ(page.apply("fault watchdog-starve on"), "") << image;
        EXPECT_THAT(page.update_json(1.0), HasSubstr("\"watchdog-starve\":true"));
        board.engine.run_until(12 * kSecond);   // the watchdog's 8.192 s and a start-up
        EXPECT_EQ(board.engine.reset_causes(), std::vector<std::string>{"watchdog time-out"}) << image;
        EXPECT_THAT(page.update_json(1.0), HasSubstr("\"watchdog-starve\":false")) << image;
    }
}

}  // namespace

namespace {

// A chip held by a debugger (tesmar-sim --gdb) shows as halted on the page.
TEST(WebView, ShowsAChipHaltedByTheDebugger) {
    sim::Board board("delivered");
    bool held = true;
    web::BoardView::Setup setup{"delivered", nullptr, false, {}, cli::root_thread_entry(board)};
    setup.debugger_halted = [&held] { return held; };
    web::BoardView page(board, setup);
    EXPECT_NE(page.update_json(1.0).find("\"halted\":true"), std::string::npos);
    held = false;
    EXPECT_NE(page.update_json(1.0).find("\"halted\":false"), std::string::npos);
}

}  // namespace
