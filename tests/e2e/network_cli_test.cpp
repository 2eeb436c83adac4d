// tesmar-sim --network with its concentrator on TCP, polled by tesmar-plc as
// people run them: every node answers under its own identifier, the files
// under --out, a network file, and options that cannot go together.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "program.h"

using namespace tesmar::test;

namespace {

// A network simulator whose concentrator listens on a free port.
class NetworkProcess {
public:
    NetworkProcess(const std::string &network, const ScratchDir &dir, std::vector<std::string> extra = {}) {
        for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
            port_ = free_port();
            std::vector<std::string> args = {TESMAR_SIM, "--network", network, "--modem", "tcp:" + std::to_string(port_),
                                             "--out", dir / "out", "--speed", "max", "-q"};
            args.insert(args.end(), extra.begin(), extra.end());
            child_ = std::make_unique<Child>(args);
            ready_ = wait_listening(*child_, port_);
            if (!ready_) child_->stop();
        }
    }
    bool ready() const { return ready_; }
    Result stop() { return child_->stop(); }
    // tesmar-plc against it (at most 30 s).
    Result plc(std::vector<std::string> args) {
        std::vector<std::string> full = {TESMAR_PLC, "--port", std::to_string(port_), "--timeout", "10"};
        full.insert(full.end(), args.begin(), args.end());
        Child c(full);
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (c.running() && Clock::now() < deadline) {
            c.pump(20);
            child_->pump(0);
        }
        return c.finish(0);
    }

private:
    std::unique_ptr<Child> child_;
    int port_ = 0;
    bool ready_ = false;
};

std::vector<std::vector<std::string>> csv_rows(const std::string &text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream l(line);
        for (std::string f; std::getline(l, f, ',');) fields.push_back(f);
        if (!line.empty() && line.back() == ',') fields.push_back("");
        rows.push_back(fields);
    }
    return rows;
}

TEST(NetworkCli, FiveBoardsAnswerThePollEachUnderItsOwnIdentifier) {
    ScratchDir dir("network-five");
    NetworkProcess sim("5", dir);
    ASSERT_TRUE(sim.ready());
    Result r = sim.plc({"poll", "--nodes", "1-5", "-f", "csv", "-r", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto rows = csv_rows(r.out);
    ASSERT_EQ(rows.size(), 6u) << r.out;
    EXPECT_EQ(rows[0][0], "node");
    for (int node = 1; node <= 5; ++node) {
        const auto &row = rows[node];
        ASSERT_EQ(row.size(), 8u) << r.out;
        EXPECT_EQ(row[0], std::to_string(node));
        EXPECT_EQ(row[1], "yes");
        EXPECT_EQ(row[2], std::to_string(node));   // the identifier in the answer's bytes 1-2
        EXPECT_EQ(row[3], "Bravial V1.00");
        EXPECT_EQ(row[5], "board");
        // At 2400 bit/s a request and its answer take 150 ms each on the line.
        EXPECT_GT(std::stod(row[4]), 300.0) << row[4];
    }
    // A node that is not there: reported, and the status says so.
    Result missing = sim.plc({"poll", "--nodes", "2,9"});
    EXPECT_EQ(missing.status, 5) << missing.err;
    EXPECT_NE(missing.out.find("1 of 2 nodes answered"), std::string::npos) << missing.out;
    sim.stop();

    // Each board's EEPROM holds its identifier; the merged log names boards.
    const std::string eeprom = read_file(dir / "out/board3.eeprom.bin");
    ASSERT_EQ(eeprom.size(), 8192u);
    EXPECT_EQ(eeprom[2], 0x00);
    EXPECT_EQ(eeprom[3], 0x03);
    EXPECT_NE(read_file(dir / "out/board4.port1.txt").find("dispositivo 4"), std::string::npos);
    const std::string log = read_file(dir / "out/events.log");
    EXPECT_NE(log.find("board5"), std::string::npos);
    EXPECT_NE(log.find("concentrator"), std::string::npos);
}

TEST(NetworkCli, NetworkFileGivesAddressesIdentifiersAndTheLine) {
    ScratchDir dir("network-file");
    write_file(dir / "net.json", R"({
        "medium": {"bit_rate": 4800, "links": [{"from": 0, "to": 11, "loss": 0.0, "hears": true}]},
        "boards": [{"address": 10, "id": 77}, {"address": 11, "id": 78, "eeprom": "eleven.bin"}]
    })");
    NetworkProcess sim(dir / "net.json", dir, {"--seed", "5"});
    ASSERT_TRUE(sim.ready());
    Result r = sim.plc({"poll", "--nodes", "10-11", "-f", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"node\":10,\"answered\":true,\"id\":77"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"node\":11,\"answered\":true,\"id\":78"), std::string::npos) << r.out;
    Result one = sim.plc({"--node", "11", "identify"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, "device 78: Bravial V1.00\n");
    sim.stop();
    EXPECT_EQ(read_file(dir / "eleven.bin").size(), 8192u);
}

// Half the requests to node 1 are lost on the line and the concentrator does
// not send them again: tesmar-plc's own retries recover, and the table
// counts them. Which frames the line loses depends on when the client's
// requests reach the board (wall-clock pacing), so the poll is long enough
// that none lost (0.5^12) or one lost for good (12 x 0.5^17) is negligible.
TEST(NetworkCli, LostRequestsAreRecoveredByTheClientsRetries) {
    ScratchDir dir("network-lossy");
    write_file(dir / "lossy.json", R"({
        "medium": {"concentrator_retries": 0, "links": [{"from": 0, "to": 1, "loss": 0.5}]},
        "boards": [{"address": 1}, {"address": 2}]
    })");
    NetworkProcess sim(dir / "lossy.json", dir, {"--seed", "3"});
    ASSERT_TRUE(sim.ready());
    Result r = sim.plc({"poll", "--nodes", "1,2", "-c", "12", "-i", "0", "-r", "16", "-f", "csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto rows = csv_rows(r.out);
    ASSERT_EQ(rows.size(), 25u) << r.out;   // the header, then two nodes a poll
    unsigned retried = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 8u) << r.out;
        EXPECT_EQ(rows[i][1], "yes") << r.out;
        EXPECT_EQ(rows[i][2], rows[i][0]) << r.out;
        if (rows[i][0] == "1") retried += static_cast<unsigned>(std::stoul(rows[i][6]));
        if (rows[i][0] == "2") {
            EXPECT_EQ(rows[i][6], "0") << r.out;   // its link loses nothing
        }
    }
    EXPECT_GE(retried, 1u) << r.out;
    EXPECT_NE(r.err.find("sending again"), std::string::npos) << r.err;
    sim.stop();
    EXPECT_NE(read_file(dir / "out/events.log").find("no answer from node 1 after"), std::string::npos);
    EXPECT_NE(read_file(dir / "out/events.log").find("request not acknowledged on the line"), std::string::npos);
}

TEST(NetworkCli, OptionsThatCannotGoTogetherAreRefused) {
    ScratchDir dir("network-bad");
    write_file(dir / "broken.json", "{\"boards\": [");
    write_file(dir / "twice.json", R"({"boards": [{"address": 3}, {"address": 3}]})");
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--network", "0"}, "1 to 1000 boards"},
        {{"--network", "3", "--image", "delivered"}, "--image does not go with --network"},
        {{"--network", "3", "--port1", "none"}, "--port1 does not go with --network"},
        {{"--seed", "4"}, "--seed goes with --network"},
        {{"--network", dir / "broken.json"}, "not JSON"},
        {{"--network", dir / "twice.json"}, "two boards at address 3"},
        {{"--network", dir / "missing.json"}, "cannot be read"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {TESMAR_SIM};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--for", "1s", "-q"});
        Result r = Child(args).finish(10000);
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // The page's port is checked before any file is touched (--out made).
    HeldPort holder;
    ASSERT_NE(holder.port(), 0);
    Result held = Child({TESMAR_SIM, "--network", "3", "--web", std::to_string(holder.port()), "--out", dir / "out",
                         "--for", "1s", "-q"})
                      .finish(10000);
    EXPECT_EQ(held.status, 2);
#if TESMAR_WEB_VIEW
    EXPECT_NE(held.err.find("web: cannot listen on 127.0.0.1:" + std::to_string(holder.port())), std::string::npos) << held.err;
#else
    EXPECT_NE(held.err.find("the web view is not available in this build"), std::string::npos) << held.err;
#endif
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
#ifndef TESMAR_SIM_HAS_MPI
    // Started by mpirun as one of several processes, a build without MPI
    // refuses instead of running the whole network in each of them.
    ChildOptions under_mpirun;
    under_mpirun.environment = {{"OMPI_COMM_WORLD_SIZE", "2"}};
    Result copies = Child({TESMAR_SIM, "--network", "3", "--for", "1s", "-q"}, under_mpirun).finish(10000);
    EXPECT_EQ(copies.status, 2);
    EXPECT_NE(copies.err.find("this build has no MPI"), std::string::npos) << copies.err;
#endif
    Result plc = Child({TESMAR_PLC, "--frames", "poll", "--nodes", "1-3"}).finish(10000);
    EXPECT_EQ(plc.status, 2);
    EXPECT_NE(plc.err.find("concentrator"), std::string::npos) << plc.err;
    Result zero = Child({TESMAR_PLC, "poll", "--nodes", "0-3"}).finish(10000);
    EXPECT_EQ(zero.status, 2);
    EXPECT_NE(zero.err.find("node 0 is the concentrator"), std::string::npos) << zero.err;
}

}  // namespace
