// tesmar-sim's option parsing: times, port connections, injections, faults.
#include <gtest/gtest.h>

#include <stdexcept>

#include "faults.h"
#include "options.h"

using namespace tesmar::cli;

TEST(CliDuration, UnitsAndErrors) {
    struct Case {
        const char *text;
        uint64_t ns;
    } good[] = {{"500ms", 500'000'000ull}, {"10s", 10'000'000'000ull}, {"2h", 7'200'000'000'000ull},
                {"1.5s", 1'500'000'000ull}, {"250us", 250'000ull}, {"3min", 180'000'000'000ull}, {"0s", 0}};
    for (const Case &c : good) EXPECT_EQ(parse_duration_ns(c.text), c.ns) << c.text;
    for (const char *bad : {"", "10", "ms", "10 s", "5parsecs", "-1s", "1e9s", "1.2.3s", "1..5s"})
        EXPECT_THROW(parse_duration_ns(bad), std::invalid_argument) << bad;
}

TEST(CliPort, Specs) {
    EXPECT_EQ(parse_port("stdio").kind, PortConnection::kStdio);
    EXPECT_EQ(parse_port("pty").kind, PortConnection::kPty);
    EXPECT_EQ(parse_port("none").kind, PortConnection::kNone);
    PortConnection tcp = parse_port("tcp:5000");
    EXPECT_EQ(tcp.kind, PortConnection::kTcp);
    EXPECT_EQ(tcp.tcp_port, 5000);
    for (const char *bad : {"tcp:", "tcp:0", "tcp:70000", "tcp:12x", "serial", ""})
        EXPECT_THROW(parse_port(bad), std::invalid_argument) << bad;
}

TEST(CliSend, EscapesAndShape) {
    Injection i = parse_send("2@1.5s:A\\x41\\n\\r\\\\\\xfa");
    EXPECT_EQ(i.port, 2);
    EXPECT_EQ(i.at_ns, 1'500'000'000ull);
    EXPECT_EQ(i.bytes, std::string("AA\n\r\\\xfa"));
    EXPECT_EQ(parse_send("1@0s:a:b").bytes, "a:b");   // only the first colon separates
    EXPECT_EQ(parse_send("1@0s:\\0").bytes, std::string(1, '\0'));
    for (const char *bad : {"3@1s:x", "2:x", "2@1s", "2@soon:x", "2@1s:\\q", "2@1s:\\x", "2@1s:ab\\"})
        EXPECT_THROW(parse_send(bad), std::invalid_argument) << bad;
}

TEST(CliFault, NamesTimesAndDurations) {
    Fault f = parse_fault("scl-stuck@2s+300ms");
    EXPECT_EQ(f.name, "scl-stuck");
    EXPECT_EQ(f.at_ns, 2'000'000'000ull);
    ASSERT_TRUE(f.duration_ns.has_value());
    EXPECT_EQ(*f.duration_ns, 300'000'000ull);
    Fault g = parse_fault("rtc-absent");
    EXPECT_EQ(g.at_ns, 0u);
    EXPECT_FALSE(g.duration_ns.has_value());
    EXPECT_THROW(parse_fault("flux-capacitor@1s"), std::invalid_argument);
    EXPECT_THROW(parse_fault("watchdog-starve@later"), std::invalid_argument);
}

// The option, its usage and its error message all come from the fault table.
TEST(CliFault, EveryFaultOfTheTableIsTakenAndListed) {
    const std::string usage = fault_usage(), names = fault_names();
    for (const FaultKind &k : fault_kinds()) {
        EXPECT_EQ(parse_fault(std::string(k.name) + "@1s").name, k.name);
        EXPECT_NE(usage.find(std::string(k.name) + k.usage + ": " + k.what), std::string::npos) << k.name;
        EXPECT_NE(names.find(k.name), std::string::npos) << k.name;
        EXPECT_EQ(find_fault(k.name), &k);
        // A fault that ends by itself or with a reset cannot be switched off.
        if (k.ends_with_reset) EXPECT_FALSE(k.can_switch_off) << k.name;
    }
    try {
        parse_fault("flux-capacitor");
        ADD_FAILURE() << "an unknown fault was taken";
    } catch (const std::invalid_argument &e) {
        EXPECT_NE(std::string(e.what()).find("(known: " + names + ")"), std::string::npos) << e.what();
    }
}

TEST(CliFault, RefusedWhereTheRunCannotApplyIt) {
    const FaultKind &modem = *find_fault("modem-silent"), &starve = *find_fault("watchdog-starve"),
                    &clock = *find_fault("rtc-absent");
    EXPECT_EQ(fault_refusal(modem, true, ""), "");
    EXPECT_EQ(fault_refusal(modem, false, "Main"), "fault modem-silent needs --modem tcp:PORT");
    EXPECT_EQ(fault_refusal(starve, false, "MainComunicador"), "");
    EXPECT_NE(fault_refusal(starve, true, "").find("needs the image's root thread"), std::string::npos);
    EXPECT_EQ(fault_refusal(clock, false, ""), "");
}

TEST(CliWeb, Addresses) {
    struct Case {
        const char *text;
        const char *host;
        int port;
    } good[] = {{"8080", "127.0.0.1", 8080}, {"0", "127.0.0.1", 0}, {"127.0.0.1:9000", "127.0.0.1", 9000},
                {"0.0.0.0:80", "0.0.0.0", 80}, {"[::1]:8080", "::1", 8080}, {"localhost:65535", "localhost", 65535}};
    for (const Case &c : good) {
        std::string host;
        int port = -1;
        parse_web_address(c.text, &host, &port);
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    for (const char *bad : {"", "http", "65536", "-1", "host:", ":80", "::1:80", "a b:80", "host:80x", "evil/x:80"}) {
        std::string host;
        int port = 0;
        EXPECT_THROW(parse_web_address(bad, &host, &port), std::invalid_argument) << bad;
    }
}

TEST(CliDuration, SummaryFormRoundsBeforeSplitting) {
    const struct {
        double seconds;
        const char *text;
    } cases[] = {{0.0125, "12.500 ms"}, {3.25, "3.250 s"},          {119.9996, "120.000 s"},
                 {120.0, "2 min 0.0 s"}, {179.96, "3 min 0.0 s"},     {179.94, "2 min 59.9 s"},
                 {3599.97, "1 h 0 min 0.0 s"}, {86400.0, "24 h 0 min 0.0 s"}, {90061.25, "25 h 1 min 1.3 s"}};
    for (const auto &c : cases) EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
}
