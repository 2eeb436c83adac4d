// The trace writer keeps edges in time order, drops unchanged levels, honours
// the signal selection and the time window, and writes a header that
// logic-analyser tools accept.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "trace/vcd_writer.h"

using tesmar::sim::VcdWriter;

namespace {

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string body(const std::string &vcd) { return vcd.substr(vcd.find("$enddefinitions $end\n") + 21); }

}  // namespace

TEST(VcdWriter, OrdersEdgesAndSkipsRepeats) {
    std::string path = ::testing::TempDir() + "/order.vcd";
    {
        VcdWriter w(path, 1'000'000'000, 1000);   // 1 cycle = 1 ns = 1 unit
        int a = w.declare("RB3", false), b = w.declare("U2TX", true);
        w.change(b, 30, false);   // reported ahead of time, out of order
        w.change(a, 10, true);
        w.change(a, 20, true);    // no change: not written
        w.change(b, 40, true);
        w.flush_until(35);        // 40 stays pending
        w.finish(100);
    }
    std::string vcd = slurp(path);
    EXPECT_NE(vcd.find("$timescale 1000 ps $end"), std::string::npos);
    EXPECT_NE(vcd.find("$var wire 1 ! RB3 $end"), std::string::npos);
    EXPECT_NE(vcd.find("$var wire 1 \" U2TX $end"), std::string::npos);
    EXPECT_EQ(body(vcd), "#0\n$dumpvars\n0!\n1\"\n$end\n#10\n1!\n#30\n0\"\n#40\n1\"\n#100\n");
}

TEST(VcdWriter, SelectionAndWindow) {
    std::string path = ::testing::TempDir() + "/window.vcd";
    {
        VcdWriter w(path, 1'000'000'000, 1000);
        w.select({"SCL"});
        w.window(50, 80);
        EXPECT_EQ(w.declare("SDA", true), -1);
        int scl = w.declare("SCL", true);
        for (uint64_t t = 10; t < 100; t += 10) w.change(scl, t, (t / 10) % 2 == 0);
        w.finish(100);
    }
    // Level at 50 is the initial value; edges from 60 to 70 inside the window.
    EXPECT_EQ(body(slurp(path)), "#50\n$dumpvars\n0!\n$end\n#60\n1!\n#70\n0!\n#80\n");
}

TEST(VcdWriter, UnwritablePathIsAnError) {
    VcdWriter w("/nonexistent-dir/x.vcd", 1000, 1000);
    EXPECT_FALSE(w.ok());
    EXPECT_NE(w.error().find("/nonexistent-dir/x.vcd"), std::string::npos);
}
