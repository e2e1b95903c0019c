// The "discovery" of "APPLICATION_SYSTEMS" through kelcon, on a host of the
// test's own (name, hosts file, lsb_release description, a fake Pacemaker
// cluster): the standalone host with its vendor, natural id and usable
// addresses, its steps on the agent bus (none without a task), the cluster
// beside it with its nodes, and the failures that leave a system or a node
// out or fail the whole command. The vendor rules are one table.
#include "agent/controller/ApplicationSystemDiscoverCommand.h"
#include "tests/agent/controller/apphost.h"
#include "tests/agent/controller/kelconrun.h"
#include "tests/agentbase/agentbus/busfixture.h"

#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <stdio.h>

namespace
{

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

TEST(ApplicationSystemVendor, the_first_rule_whose_word_the_description_holds_names_the_vendor)
{
    struct {
        const char *description, *vendor;
    } cases[] = {
        {"Red Hat Enterprise Linux release 9.2 (Plow)", "RED HAT"},
        {"red hat enterprise linux server 7.9", "RED HAT"},
        {"RED HAT", "RED HAT"},
        {"RedHat 9", ""}, // the rule's word has its blank
        {"Debian GNU/Linux 12 (bookworm)", "DEBIAN"},
        {"Ubuntu 22.04.3 LTS", "UBUNTU"},
        {"CentOS Linux release 7.9.2009 (Core), built from Red Hat sources", "CENTOS"},
        {"Oracle Linux Server 8.8", "ORACLE"},
        {"SUSE Linux Enterprise Server 15 SP5", "SUSE"},
        {"openSUSE Leap 15.5", "SUSE"},
        {"AIX 7.3", "IBM"},
        {"Rocky Linux 9.2 (Blue Onyx)", "ROCKY"},
        {"AlmaLinux 9.2 (Turquoise Kodkod)", "ALMALINUX"},
        {"Microsoft Windows Server 2022", "MICROSOFT"},
        {"Windows on Ubuntu", "MICROSOFT"},
        {"Gentoo Base System release 2.14", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ApplicationSystemDiscoverCommand::getOsVendor(c.description), c.vendor) << c.description;
}

// The host node-a with usable addresses and the ones that never count.
const char NodeA[] = "192.0.2.11 node-a.example.test node-a\n"
                     "2001:db8::11 node-a.example.test node-a\n"
                     "127.0.0.1 node-a.example.test node-a\n"
                     "fe80::11 node-a.example.test node-a\n"
                     "::1 node-a.example.test node-a\n";

struct ApplicationSystemDiscover : ::testing::Test {
    apptest::host host{"Node-A", NodeA};
    kelcontest::install kelcon;
    void SetUp() override
    {
        if (!host.why().empty()) GTEST_SKIP() << host.why();
    }
    std::string jq(const std::string &filter) { return trimmed(kelcon.jq(filter)); }
    std::string discover(const std::string &extra = "")
    {
        kelcon.run("", "{\"command\":\"discovery\",\"arguments\":{\"discoveryType\":\"Application_Systems\"" +
                           extra + "}}");
        return kelcon.out();
    }
    std::string hostId() { return apptest::naturalId(host.dir, "node-a" + apptest::machineId()); }
};

TEST_F(ApplicationSystemDiscover, a_host_outside_a_cluster_is_one_standalone_system_with_its_steps_on_the_bus)
{
    host.setDescription("\"Red Hat Enterprise Linux release 9.2 (Plow)\"");
    bustest::patient_publishers patience;
    kptest::tempdir received;
    std::string cmd = std::string("exec timeout 120 /usr/bin/python3 '") + KP_ZMQPEER + "' proxy '" +
                      received.path() + "' 10";
    FILE *proxy = popen(cmd.c_str(), "r");
    ASSERT_NE(proxy, nullptr);
    char line[256] = "";
    ASSERT_NE(fgets(line, sizeof line, proxy), nullptr);
    std::istringstream words(line);
    std::string tag, write, read;
    words >> tag >> write >> read;
    ASSERT_EQ(tag, "ports");
    std::string bus = ",\"agentBus\":{\"ipAddress\":\"127.0.0.1\",\"writePort\":\"" + write +
                      "\",\"readPort\":\"" + read +
                      "\",\"msgFrequency\":\"2\"},\"parentSessionId\":\"sess-4\"";

    // Without a task nothing is published: the proxy's messages are all the next runs'.
    std::string quiet = discover(bus);
    std::string answer = discover(bus + ",\"taskId\":\"task-4\"");
    EXPECT_EQ(answer, quiet);
    EXPECT_EQ(jq(".errors | length"), "0") << answer;
    EXPECT_EQ(jq(".response.APIVersion"), "2.3");
    EXPECT_EQ(jq(".response.applicationSystems | length"), "1") << answer;
    EXPECT_EQ(
        jq(".response.applicationSystems[0] | tojson"),
        "{\"name\":\"node-a\",\"type\":\"FILE_SYSTEM_CLUSTER\",\"categories\":\"APPLICATION_SYSTEM\","
        "\"vendor\":\"RED HAT\",\"version\":\"Red Hat Enterprise Linux release 9.2 "
        "(Plow)\",\"naturalIds\":[\"" +
            hostId() +
            "\"],\"applicationClusterDetail\":{\"nodeSelectionStrategy\":\"STANDALONE\",\"standalone\":"
            "\"true\","
            "\"description\":\"\",\"type\":\"NONE\",\"hostname\":\"node-a.example.test\",\"addresses\":[],"
            "\"nodes\":[{\"hostname\":\"node-a.example.test\",\"addresses\":[{\"type\":\"IPV4\",\"value\":"
            "\"192.0.2.11\"},{\"type\":\"IPV6\",\"value\":\"2001:db8::11\"},{\"type\":\"FQDN\",\"value\":"
            "\"node-a.example.test\"}]}]}}")
        << answer;

    // A failing run publishes its failure and the final "FAILURE".
    host.setDescription("Gentoo Base System release 2.14");
    discover(bus + ",\"taskId\":\"task-5\"");
    EXPECT_EQ(jq(".response.applicationSystems | length"), "0");

    // One publisher's messages keep their order; the two runs are told apart by their task.
    std::map<std::string, std::vector<std::string>> steps;
    int seen = 0;
    while (seen < 10 && fgets(line, sizeof line, proxy) != nullptr)
        seen++;
    pclose(proxy);
    ASSERT_EQ(seen, 10);
    for (int i = 0; i < 10; i++) {
        std::string step = trimmed(kptest::command_output(
            "jq -c '.. | objects | select(has(\"status\")) | [.step, .status, .operationType, .sessionId, "
            ".description // \"\"]' '" +
            received.file(std::to_string(i)) + "' | head -n 1"));
        std::string task =
            trimmed(kptest::command_output("jq -r '.. | objects | select(has(\"status\")) | .taskId' '" +
                                           received.file(std::to_string(i)) + "' | head -n 1"));
        steps[task].push_back(step);
    }
    const std::string gathering = "[\"File System - Gathering application system information\",",
                      building = "[\"File System - Building application system discovery response\",",
                      tail = ",\"APPLICATION_SYSTEMS_DISCOVERY\",\"sess-4\",\"\"]";
    EXPECT_EQ(steps["task-4"],
              (std::vector<std::string>{gathering + "\"STEP_STARTED\"" + tail,
                                        gathering + "\"STEP_COMPLETED\"" + tail,
                                        building + "\"STEP_STARTED\"" + tail,
                                        building + "\"STEP_COMPLETED\"" + tail, "[\"\",\"SUCCESS\"" + tail}));
    EXPECT_EQ(steps["task-5"],
              (std::vector<std::string>{
                  gathering + "\"STEP_STARTED\"" + tail,
                  gathering + "\"STEP_FAILED\",\"APPLICATION_SYSTEMS_DISCOVERY\",\"sess-4\",\"An error has "
                              "occurred in ApplicationSystemDiscoverCommand::execute. Could not determine OS "
                              "version.\\n\"]",
                  building + "\"STEP_STARTED\"" + tail, building + "\"STEP_COMPLETED\"" + tail,
                  "[\"\",\"FAILURE\"" + tail}));
    EXPECT_EQ(steps.size(), 2u);
}

TEST_F(ApplicationSystemDiscover, an_unknown_vendor_or_a_host_without_a_usable_address_is_an_error)
{
    struct {
        const char *description, *hosts;
        const char *vendor; // of the one system, or null when there is none
        const char *errors; // the answer's "errors"
    } cases[] = {
        {"red hat enterprise linux server 7.9", NodeA, "RED HAT", "[]"},
        {"Debian GNU/Linux 12 (bookworm)", NodeA, "DEBIAN", "[]"},
        {"Gentoo Base System release 2.14", NodeA, nullptr,
         "[{\"type\":\"systemErr\",\"text\":\"An error has occurred in "
         "ApplicationSystemDiscoverCommand::execute. "
         "Could not determine OS version.\\n\"}]"},
        {"Debian GNU/Linux 12 (bookworm)",
         "127.0.0.1 node-a.example.test node-a\nfe80::11 node-a.example.test\n", nullptr,
         "[{\"type\":\"systemErr\",\"text\":\"Unable to get the IP address for the local host for "
         "node-a\"}]"},
    };
    for (const auto &c : cases) {
        host.setDescription(c.description);
        host.setHosts(c.hosts);
        std::string answer = discover();
        SCOPED_TRACE(answer);
        EXPECT_EQ(jq(".response.applicationSystems | length"), c.vendor != nullptr ? "1" : "0");
        if (c.vendor != nullptr) {
            EXPECT_EQ(jq(".response.applicationSystems[0].vendor"), c.vendor);
            EXPECT_EQ(jq(".response.applicationSystems[0].version"), c.description);
        }
        EXPECT_EQ(jq(".errors | tojson"), c.errors);
    }
}

TEST_F(ApplicationSystemDiscover, a_cluster_node_lists_the_host_then_the_cluster_with_its_reachable_nodes)
{
    host.setDescription("Rocky Linux 9.2 (Blue Onyx)");
    host.setHosts(std::string(NodeA) +
                  "192.0.2.12 node-b.example.test node-b\n2001:db8::12 node-b.example.test node-b\n");
    // node-c is in no hosts file: its addresses cannot be had.
    ASSERT_TRUE(host.cluster("HA Test", "5d1b-Cafe", {"node-a", "node-b", "node-c"}, {}));
    std::string answer = discover();
    SCOPED_TRACE(answer);
    EXPECT_EQ(jq(".response.applicationSystems | length"), "2");
    EXPECT_EQ(jq(".response.applicationSystems[0].name"), "node-a");
    EXPECT_EQ(jq(".response.applicationSystems[0].naturalIds | join(\",\")"), hostId());
    EXPECT_EQ(
        jq(".response.applicationSystems[0].applicationClusterDetail | [.type, .standalone, .description, "
           "(.addresses | length), (.nodes | length)] | join(\"|\")"),
        "NONE|true|Linux CSV|0|1");
    EXPECT_EQ(
        jq(".response.applicationSystems[1] | [.name, .type, .categories, .vendor, .version] | join(\"|\")"),
        "HA Test|FILE_SYSTEM_CLUSTER|APPLICATION_SYSTEM|ROCKY|Rocky Linux 9.2 (Blue Onyx)");
    EXPECT_EQ(jq(".response.applicationSystems[1].naturalIds | join(\",\")"),
              apptest::naturalId(host.dir, "HA Test5d1b-Cafe"));
    EXPECT_EQ(
        jq(".response.applicationSystems[1].applicationClusterDetail | [.nodeSelectionStrategy, .standalone, "
           ".description, .type, .hostname, (.addresses | tojson)] | join(\"|\")"),
        "PREFERRED_NODE|false|Linux CSV|GENERIC|node-a.example.test|[{\"type\":\"FQDN\",\"value\":\"HA "
        "Test\"}]");
    // Each reachable node with its usable addresses (in the lookup's order) and its name last.
    EXPECT_EQ(jq("[.response.applicationSystems[1].applicationClusterDetail.nodes[] | .hostname + \"=\" + "
                 "([.addresses[:-1][] | .type + \" \" + .value] | sort | join(\",\")) + \";\" + "
                 "(.addresses[-1] | .type + \" \" + .value)] | join(\"|\")"),
              "node-a.example.test=IPV4 192.0.2.11,IPV6 2001:db8::11;FQDN node-a.example.test|"
              "node-b.example.test=IPV4 192.0.2.12,IPV6 2001:db8::12;FQDN node-b.example.test");
    EXPECT_EQ(jq(".errors | tojson"), "[{\"type\":\"systemErr\",\"text\":\"Unable to get the IP address for "
                                      "the local host for HA Test\"}]");

    // Nodes that cannot be read fail the discovery before any system is found.
    host.garbleNodes();
    answer = discover();
    EXPECT_EQ(jq(".response.applicationSystems | length"), "0") << answer;
    EXPECT_EQ(jq(".errors | tojson"), "[{\"type\":\"systemErr\",\"text\":\"An error has occurred in "
                                      "ApplicationSystemDiscoverCommand::execute. Unable to retrieve cluster "
                                      "nodes.\\n\"}]")
        << answer;
}

} // namespace
