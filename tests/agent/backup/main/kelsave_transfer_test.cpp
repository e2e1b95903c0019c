// The bytes kelsave says a backup moved ("data transferred") are the bytes
// it sent to the appliance in that run: for a small tree and one of 3,000
// files, a full sends every byte of the files and no more than its
// containers grew by, an unchanged incremental sends next to nothing, and an
// incremental after changes sends the changed bytes; the figure never grows
// with the number of files already in the container. The response file of a
// work order carries the summary's figure.
#include "tests/support/kelstandin.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <stdint.h>
#include <string>

namespace
{

using kptest::command_output;
using kptest::ran;

// The summary's "data transferred" figure; -1 when the summary has none.
int64_t transferred(const ran &r)
{
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex("data transferred: ([0-9]+) bytes"))) return -1;
    return std::stoll(m[1].str());
}

// The bytes of the regular files below root whose names match the find pattern.
int64_t bytes_below(const std::string &root, const std::string &pattern = "*")
{
    std::string n = command_output("find '" + root + "' -type f -name '" + pattern +
                                   "' -printf '%s\\n' | awk '{s+=$1} END {printf \"%d\", s}'");
    return n.empty() ? 0 : std::stoll(n);
}

struct transfer : ::testing::Test {
    kptest::kelstandin k;
    void SetUp() override
    {
        if (!k.why().empty()) GTEST_SKIP() << k.why();
    }
};

TEST_F(transfer, TheFigureIsWhatTheRunSentToTheAppliance)
{
    struct {
        const char *name;
        int files;
        int size;    // bytes of each file
        int changed; // files rewritten before the second incremental
    } cases[] = {
        {"a small tree", 12, 20000, 3},
        {"a tree of 3,000 files of 1 KB", 3000, 1024, 30},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string tree = k.dir.file(std::string("tree") + std::to_string(c.files));
        command_output("mkdir -p '" + tree + "/sub' && cd '" + tree + "' && for i in $(seq 1 " +
                       std::to_string(c.files) + "); do head -c " + std::to_string(c.size) +
                       " /dev/urandom > \"sub/f$i\"; done");
        const int64_t treebytes = (int64_t)c.files * c.size;
        const std::string unit = k.appliance + "/zq1/su1";

        int64_t all0 = bytes_below(k.appliance), data0 = bytes_below(unit, "*.ss");
        ran full = k.kelsave(tree);
        ASSERT_EQ(full.status, 0) << full.out;
        int64_t all1 = bytes_below(k.appliance), data1 = bytes_below(unit, "*.ss");
        int64_t sent = transferred(full);
        // Every byte of the files went over; the containers hold them with their headers.
        EXPECT_GE(sent, treebytes) << full.out;
        EXPECT_LE(sent, data1 - data0) << "containers grew by " << data1 - data0;
        EXPECT_LE(data1 - data0, all1 - all0);

        ran same = k.kelsave(tree, {"-l", "incr"}, {"BXR_MAST=1"});
        ASSERT_EQ(same.status, 0) << same.out;
        ASSERT_NE(same.out.find("level: incr"), std::string::npos) << same.out;
        // The unchanged files are copied forward on the appliance, not sent again.
        sent = transferred(same);
        EXPECT_GE(sent, 0) << same.out;
        EXPECT_LT(sent, treebytes / 100) << same.out;

        // Each rewritten file grows, so that the change is seen whatever second it falls in.
        const int grown = c.size + 100;
        command_output("cd '" + tree + "' && for i in $(seq 1 " + std::to_string(c.changed) +
                       "); do head -c " + std::to_string(grown) + " /dev/urandom > \"sub/f$i\"; done");
        int64_t data2 = bytes_below(unit, "*.ss");
        ran changed = k.kelsave(tree, {"-l", "incr"}, {"BXR_MAST=1"});
        ASSERT_EQ(changed.status, 0) << changed.out;
        int64_t data3 = bytes_below(unit, "*.ss");
        sent = transferred(changed);
        const int64_t changedbytes = (int64_t)c.changed * grown;
        EXPECT_GE(sent, changedbytes) << changed.out;
        EXPECT_LE(sent, 2 * changedbytes) << changed.out;
        EXPECT_LE(sent, data3 - data2);
    }
}

TEST_F(transfer, TheResponseFileCarriesTheSummarysFigure)
{
    std::string tree = k.dir.file("ordered");
    command_output("mkdir -p '" + tree + "' && cd '" + tree +
                   "' && for i in $(seq 1 40); do head -c 3000 /dev/urandom > \"f$i\"; done");
    std::string order = k.dir.file("order.json");
    std::ofstream(order)
        << "{\"version\": \"1.0\", \"container\": [{\"containerName\": \"c1\", \"assetName\": \"" << tree
        << "\", \"naturalId\": \"n1\", \"ssid\": \"\", \"taskId\": \"t1\", \"sizeInBytes\": "
           "\"100\", \"mountedOnPath\": \"/\", \"mountType\": \"ext4\", \"mountVersion\": \"1\", "
           "\"createContainer\": \"true\"}]}";
    const std::string unit = k.appliance + "/zq1/su1";
    int64_t data0 = bytes_below(unit, "*.ss");
    ran r = k.kelsave(tree, {"-I", order});
    ASSERT_EQ(r.status, 0) << r.out;
    int64_t sent = transferred(r);
    EXPECT_GE(sent, 40 * 3000) << r.out;
    EXPECT_LE(sent, bytes_below(unit, "*.ss") - data0) << r.out;
    std::string response = k.dir.file("order_response.json");
    std::string figures = command_output("jq -r '[.. | objects | select(has(\"dataTransferred\")) | "
                                         ".dataTransferred] | unique | .[]' '" +
                                         response + "'");
    EXPECT_EQ(figures, std::to_string(sent) + "\n") << kptest::slurp(response);
}

} // namespace
