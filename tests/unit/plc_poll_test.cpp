// tesmar-plc poll --nodes: the node list and the table in each format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "plc_poll.h"

using namespace tesmar::plc;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(PlcPollNodes, ListsAndRangesInTheOrderGivenEachOnce) {
    EXPECT_THAT(parse_nodes("1-3"), ElementsAre(1, 2, 3));
    EXPECT_THAT(parse_nodes("7,2-3,2"), ElementsAre(7, 2, 3));
    EXPECT_THAT(parse_nodes("0x10,65535"), ElementsAre(16, 65535));
    EXPECT_EQ(parse_nodes("1-100").size(), 100u);
    for (const char *bad : {"0", "0-2", "5-3", "1,,2", "65536", "x"}) EXPECT_THROW(parse_nodes(bad), std::invalid_argument) << bad;
}

TEST(PlcPollTable, EveryFormatShowsWhoAnsweredLatencyRetriesAndErrors) {
    NodeResult one;
    one.node = 1;
    one.answered = true;
    one.id = 1;
    one.identity = "Bravial V1.00";
    one.board_latency_ms = 712.5;
    one.wall_latency_ms = 40;
    NodeResult two;
    two.node = 2;
    two.wall_latency_ms = 5000.25;
    two.retries = 2;
    two.error = "no answer within 5 s, \"twice\"";
    const std::vector<NodeResult> table = {one, two};

    auto text = poll_table_lines(Format::kText, table, true);
    ASSERT_EQ(text.size(), 4u);
    EXPECT_EQ(text[0], "node   answered id     latency ms   clock  retries error");
    EXPECT_EQ(text[1], "1      yes      1      712.500      board  0");
    EXPECT_EQ(text[2], "2      no       -      5000.250     wall   2       no answer within 5 s, \"twice\"");
    EXPECT_EQ(text[3], "1 of 2 nodes answered");

    EXPECT_THAT(poll_table_lines(Format::kCsv, table, true),
                ElementsAre("node,answered,id,identity,latency_ms,latency_clock,retries,error",
                            "1,yes,1,Bravial V1.00,712.500,board,0,",
                            "2,no,,,5000.250,wall,2,\"no answer within 5 s, \"\"twice\"\"\""));
    EXPECT_EQ(poll_table_lines(Format::kCsv, table, false).size(), 2u);   // the header once

    auto json = poll_table_lines(Format::kJson, table, true);
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0],
              "{\"nodes\":[{\"node\":1,\"answered\":true,\"id\":1,\"identity\":\"Bravial V1.00\",\"latency_ms\":712.500,"
              "\"latency_clock\":\"board\",\"retries\":0,\"error\":null},{\"node\":2,\"answered\":false,\"id\":null,"
              "\"identity\":\"\",\"latency_ms\":5000.250,\"latency_clock\":\"wall\",\"retries\":2,\"error\":\"no answer "
              "within 5 s, \\\"twice\\\"\"}],\"answered\":1,\"polled\":2}");
}
