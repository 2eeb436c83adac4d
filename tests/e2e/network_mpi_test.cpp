// tesmar-sim --network under Open MPI's mpirun, on this machine only
// (loopback and shared memory): the same network run in one process and
// over 1, 2 and 3 processes writes the same files under --out, byte for
// byte, and answers the same; a client of the concentrator's modem reaches
// boards on every rank; set-ups that cannot run are refused by every rank.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "program.h"

using namespace tesmar::test;

namespace {

// mpirun with K processes on this machine: shared memory between them,
// its own traffic on loopback only.
std::vector<std::string> mpirun(int processes) {
    std::vector<std::string> words = {TESMAR_MPIEXEC, "--oversubscribe", "-np", std::to_string(processes),
                                      "--mca", "btl", "self,vader", "--mca", "btl_tcp_if_include", "lo",
                                      "--mca", "oob_tcp_if_include", "lo"};
    if (geteuid() == 0) words.push_back("--allow-run-as-root");
    return words;
}

ChildOptions loopback_only(const std::string &cwd = {}) {
    ChildOptions o;
    o.cwd = cwd;
    o.environment = {{"OMPI_MCA_btl", "self,vader"}, {"OMPI_MCA_btl_tcp_if_include", "lo"},
                     {"OMPI_MCA_oob_tcp_if_include", "lo"}};
    return o;
}

// Every file under `dir`, by its path below it.
std::map<std::string, std::string> files_under(const std::string &dir) {
    std::map<std::string, std::string> files;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[std::filesystem::relative(e.path(), dir).string()] = read_file(e.path().string());
    return files;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Five boards; half the concentrator's frames to node 1 are lost on the
// line (sent again up to 3 times); node 2's modem sends in the very slot of
// the first request (to node 3), and the two collide. The requests are those
// of `tesmar-plc poll --nodes 1-5` (identify, tag in bytes 3-4), twice.
const char *kNetwork = R"({
  "medium": {"concentrator_retries": 3, "links": [{"from": 0, "to": 1, "loss": 0.5}]},
  "boards": [{"address": 1}, {"address": 2}, {"address": 3}, {"address": 4}, {"address": 5}],
  "traffic": [{"at": 0.6, "from": 2, "to": 1, "payload": "55 55"}],
  "requests": [
    {"at": 0.6, "node": 3, "message": "00 00 00 00 01 00"},
    {"at": 0.6, "node": 1, "message": "00 00 00 00 02 00"},
    {"at": 0.6, "node": 2, "message": "00 00 00 00 03 00"},
    {"at": 0.6, "node": 4, "message": "00 00 00 00 04 00"},
    {"at": 0.6, "node": 5, "message": "00 00 00 00 05 00"},
    {"at": 5.0, "node": 1, "message": "00 00 00 00 06 00"},
    {"at": 5.0, "node": 2, "message": "00 00 00 00 07 00"},
    {"at": 5.0, "node": 3, "message": "00 00 00 00 08 00"},
    {"at": 5.0, "node": 4, "message": "00 00 00 00 09 00"},
    {"at": 5.0, "node": 5, "message": "00 00 00 00 0A 00"}
  ]
})";

TEST(NetworkMpi, SameFilesWhateverTheNumberOfProcesses) {
    ScratchDir dir("network-mpi");
    write_file(dir / "net.json", kNetwork);
    const std::vector<std::string> args = {TESMAR_SIM, "--network", dir / "net.json", "--out", "out",
                                           "--seed", "7", "--for", "10s"};
    // One process, without mpirun: the reference.
    std::filesystem::create_directories(dir / "one");
    Result one = Child(args, loopback_only(dir / "one")).finish(60000);
    ASSERT_EQ(one.status, 0) << one.err;
    const auto reference = files_under(dir / "one/out");
    ASSERT_EQ(reference.size(), 12u);   // 5 EEPROMs, 5 consoles, the log, the answers
    const std::string answers = reference.at("requests.txt");
    EXPECT_EQ(count_of(answers, " answered after "), 10u) << answers;
    for (int node = 1; node <= 5; ++node)   // identifier in bytes 1-2, the device's name after the header
        EXPECT_EQ(count_of(answers, "80 00 0" + std::to_string(node)), 2u) << answers;
    EXPECT_NE(one.err.find("1 collisions"), std::string::npos) << one.err;
    EXPECT_NE(reference.at("events.log").find("request lost on the line"), std::string::npos);
    EXPECT_NE(reference.at("events.log").find("lost on the link"), std::string::npos);
    const std::string summary_line = one.err.substr(one.err.find("line: "));

    for (int k : {1, 2, 3}) {
        const std::string run = dir / ("ranks" + std::to_string(k));
        std::filesystem::create_directories(run);
        std::vector<std::string> words = mpirun(k);
        words.insert(words.end(), args.begin(), args.end());
        Result r = Child(words, loopback_only(run)).finish(120000);
        ASSERT_EQ(r.status, 0) << k << " processes: " << r.err;
        const auto files = files_under(run + "/out");
        ASSERT_EQ(files.size(), reference.size()) << k << " processes";
        for (const auto &[name, bytes] : reference) {
            ASSERT_TRUE(files.count(name)) << name << ", " << k << " processes";
            EXPECT_TRUE(files.at(name) == bytes) << name << " differs with " << k << " processes";
        }
        // Only rank 0 prints the summary, the same but for the wall time.
        EXPECT_EQ(count_of(r.err, "--- tesmar-sim network summary ---"), 1u) << r.err;
        EXPECT_NE(r.err.find(std::to_string(k) + " processes"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(summary_line), std::string::npos) << r.err;
    }
}

std::vector<std::string> without_latency(const std::string &csv) {
    std::vector<std::string> rows;
    std::istringstream in(csv);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream l(line);
        for (std::string f; std::getline(l, f, ',');) fields.push_back(f);
        if (fields.size() > 4) fields.erase(fields.begin() + 4);   // latency: when the client's requests came
        std::string joined;
        for (const auto &f : fields) joined += f + ",";
        rows.push_back(joined);
    }
    return rows;
}

// The concentrator's modem is on rank 0; the boards polled are spread over
// three processes. The answers equal those of a run in one process, but for
// the latency, which hangs on when the client's requests arrive.
TEST(NetworkMpi, ClientPollsBoardsOnEveryRank) {
    ScratchDir dir("network-mpi-client");
    std::map<int, std::vector<std::string>> polls;
    for (int k : {0, 3}) {   // 0: one process, without mpirun
        std::unique_ptr<Child> sim;
        int port = 0;
        bool ready = false;
        for (int attempt = 0; attempt < 3 && !ready; ++attempt) {
            port = free_port();
            std::vector<std::string> words = k ? mpirun(k) : std::vector<std::string>{};
            for (const std::string &w : {std::string(TESMAR_SIM), std::string("--network"), std::string("5"),
                                         std::string("--modem"), "tcp:" + std::to_string(port), std::string("--speed"),
                                         std::string("max")})
                words.push_back(w);
            sim = std::make_unique<Child>(words, loopback_only(dir.path()));
            ready = wait_listening(*sim, port, 20000);
            if (!ready) sim->stop();
        }
        ASSERT_TRUE(ready) << sim->err_so_far(0);
        Child plc({TESMAR_PLC, "--port", std::to_string(port), "--timeout", "10", "poll", "--nodes", "1-5", "-f", "csv"});
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (plc.running() && Clock::now() < deadline) {
            plc.pump(20);
            sim->pump(0);
        }
        Result r = plc.finish(0);
        EXPECT_EQ(r.status, 0) << r.err;
        polls[k] = without_latency(r.out);
        ASSERT_EQ(polls[k].size(), 6u) << r.out;
        for (int node = 1; node <= 5; ++node)
            EXPECT_EQ(polls[k][static_cast<size_t>(node)].substr(0, 2 + 4 + 2),
                      std::to_string(node) + ",yes," + std::to_string(node) + ",")
                << r.out;
        // Stopped by SIGTERM: the ranks end their run as one process does
        // (mpirun itself reports 1 for a job it was told to stop).
        Result stopped = sim->stop();
        if (k == 0) {
            EXPECT_EQ(stopped.status, 0) << stopped.err;
        }
        EXPECT_NE(stopped.status, -1) << "it did not end: " << stopped.err;
        EXPECT_EQ(count_of(stopped.err, "--- tesmar-sim network summary ---"), 1u) << stopped.err;
        EXPECT_NE(stopped.err.find("concentrator: 5 requests from clients, 5 answered"), std::string::npos) << stopped.err;
    }
    EXPECT_EQ(polls[3], polls[0]);
}

TEST(NetworkMpi, SetUpsThatCannotRunAreRefusedByEveryRank) {
    ScratchDir dir("network-mpi-bad");
    write_file(dir / "twice.json", R"({"boards": [{"address": 3}, {"address": 3}]})");
    const struct {
        int processes;
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {4, {"--network", "3"}, "4 processes for 3 boards"},
        {2, {"--network", dir / "twice.json"}, "two boards at address 3"},
        {2, {}, "under mpirun, tesmar-sim runs networks only"},
        {2, {"--network", "3", "--web", "0"}, "--web watches a network in one process"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> words = mpirun(c.processes);
        words.push_back(TESMAR_SIM);
        words.insert(words.end(), c.args.begin(), c.args.end());
        words.insert(words.end(), {"--for", "1s", "-q"});
        Result r = Child(words, loopback_only(dir.path())).finish(60000);
        EXPECT_NE(r.status, 0) << c.says;
        EXPECT_NE(r.status, -1) << c.says << ": it did not end";
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

}  // namespace
