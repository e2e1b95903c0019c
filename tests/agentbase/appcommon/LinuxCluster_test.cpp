// Linux HA cluster discovery against fake systemctl and cibadmin first on
// PATH (they record their arguments, one a line, and print canned XML), with
// /etc/os-release and /proc/1 read below a root of the test's own.
#include "agentbase/appcommon/LinuxCluster.h"
#include "tests/support/installroot.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace libappcommon;

namespace
{

using kptest::slurp;

const char *const NodeQueryPrefix = "//status//node_state[@uname=";

struct LinuxHa : ::testing::Test {
    kptest::tempdir dir;
    std::string root, bin, answers, oldpath;

    void SetUp() override
    {
        root = dir.path() + "/root";
        bin = dir.path() + "/bin dir";
        answers = bin + "/answers";
        for (const std::string &d : {root, root + "/etc", root + "/proc", root + "/proc/1", bin, answers})
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
        set_linux_cluster_root(root);
        oldpath = getenv("PATH") != nullptr ? getenv("PATH") : "";
        setenv("PATH", (":" + bin + ":" + oldpath).c_str(), 1);
        ASSERT_NO_FATAL_FAILURE(script("systemctl", "cat \"$d/$2.state\" 2>/dev/null\n"));
        ASSERT_NO_FATAL_FAILURE(script(
            "cibadmin",
            "if [ \"$1\" = --modify ]; then\n"
            "  v=$(printf '%s' \"$3\" | sed -n 's/.*value=\"\\([^\"]*\\)\".*/\\1/p')\n"
            "  { echo "
            "\"//configuration/crm_config/cluster_property_set/nvpair[@name='trellm-cluster-uuid']\";\n"
            "    echo \"<nvpair name=\\\"trellm-cluster-uuid\\\" value=\\\"$v\\\"/>\"; } > "
            "\"$d/answers/uuid\"\n"
            "  exit 0\n"
            "fi\n"
            "for f in \"$d\"/answers/*; do\n"
            "  [ -f \"$f\" ] || continue\n"
            "  if [ \"$(head -n 1 \"$f\")\" = \"$3\" ]; then tail -n +2 \"$f\"; exit 0; fi\n"
            "done\n"
            "exit 6\n"));
        host("ID=\"rhel\"\n", "systemd\n");
        state("pacemaker", "active\n");
        state("corosync", "active\n");
    }
    void TearDown() override
    {
        setenv("PATH", oldpath.c_str(), 1);
        set_linux_cluster_root("");
    }
    void script(const std::string &name, const std::string &body)
    {
        std::string path = bin + "/" + name;
        std::ofstream(path)
            << "#!/bin/sh\nd=$(dirname \"$0\")\n"
            << "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo --; } >> \"$d/argv\"\n"
            << body;
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    void host(const std::string &os, const std::string &comm)
    {
        std::ofstream(root + "/etc/os-release") << os;
        std::ofstream(root + "/proc/1/comm") << comm;
    }
    void state(const std::string &service, const std::string &text)
    {
        std::ofstream(bin + "/" + service + ".state") << text;
    }
    void answer(const std::string &name, const std::string &xpath, const std::string &xml)
    {
        std::ofstream(answers + "/" + name) << xpath << "\n" << xml << "\n";
    }
    std::string argv() { return slurp(bin + "/argv"); }

    // Three nodes, two with quotes in their names.
    void nodes(const std::vector<std::vector<std::string>> &rows)
    {
        std::string xml = "<nodes>";
        int i = 0;
        for (const auto &r : rows) {
            // r: id, uname as XML text, uname as the XPath literal, crmd, join, standby
            xml += "<node id=\"" + r[0] + "\" uname=\"" + r[1] + "\">";
            if (!r[5].empty())
                xml += "<instance_attributes id=\"ia\"><nvpair id=\"m\" name=\"maintenance\" value=\"on\"/>"
                       "<nvpair id=\"s\" name=\"standby\" value=\"" +
                       r[5] + "\"/></instance_attributes>";
            xml += "</node>";
            answer("state" + std::to_string(i++), NodeQueryPrefix + r[2] + "]",
                   "<node_state id=\"" + r[0] + "\" uname=\"" + r[1] + "\" crmd=\"" + r[3] + "\" join=\"" +
                       r[4] + "\"/>");
        }
        answer("nodes", "//configuration//nodes", xml + "</nodes>");
    }
};

TEST_F(LinuxHa, ClusterEnabledOnlyWhenEveryTestHolds)
{
    struct row {
        const char *os, *comm, *pacemaker;
        bool enabled;
    };
    const row rows[] = {
        {"NAME=Rocky\nID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n", "systemd\n", "active\n", true},
        {"ID=\"sles\"\nVERSION_ID=\"15.4\"\n", "systemd", "active\n", true},
        {"ID=opensuse-leap\nID_LIKE=\"suse opensuse\"\n", "systemd\n", "active\n", false},
        {"ID=rhel\n", "init\n", "active\n", false},
        {"ID=rhel\n", "systemd\n", "activating\n", false},
        {"ID=rhel\n", "systemd\n", "inactive\n", false},
        {"NAME=rhel\n", "systemd\n", "active\n", false},
    };
    for (const row &r : rows) {
        host(r.os, r.comm);
        state("pacemaker", r.pacemaker);
        EXPECT_EQ(is_linux_cluster_enabled(), r.enabled) << r.os << r.comm << r.pacemaker;
    }
    EXPECT_NE(argv().find("is-active\npacemaker\n--\nis-active\ncorosync\n--\n"), std::string::npos);
    // Without cibadmin on the path the cluster is not usable.
    host("ID=rhel\n", "systemd\n");
    state("pacemaker", "active\n");
    ASSERT_EQ(unlink((bin + "/cibadmin").c_str()), 0);
    EXPECT_FALSE(is_linux_cluster_enabled());
}

TEST_F(LinuxHa, DiscoveryDisabledInTheSettingsRunsNoCommand)
{
    kptest::installroot opt;
    if (!opt.ok()) GTEST_SKIP() << opt.why();
    std::string addons = opt.folder("quenapps/agentsvc/AddOns");
    std::ofstream(addons + "/global_config.json")
        << "{\"settings\":{\"clusterSettings\":{\"disableClusterDiscovery\":true}}}";
    EXPECT_FALSE(is_linux_cluster_enabled());
    EXPECT_EQ(argv(), "");
}

TEST_F(LinuxHa, NameAndNodesWithQuotesInTheirNames)
{
    answer("name", "//configuration/crm_config/cluster_property_set/nvpair[@name='cluster-name']",
           "<nvpair id=\"cib-bootstrap-options-cluster-name\" name=\"cluster-name\" value=\"ha one\"/>");
    nodes({
        {"1", "alpha", "'alpha'", "online", "member", ""},
        {"2", "bo&apos;b", "\"bo'b\"", "0", "member", ""},
        {"3", "c&quot;a&apos;r", "concat('c\"a', \"'\", 'r')", "online", "down", ""},
        {"4", "delta", "'delta'", "online", "member", "on"},
        {"5", "echo", "'echo'", "2", "member", "false"},
    });
    auto cluster = get_linux_cluster_name();
    ASSERT_TRUE(cluster);
    EXPECT_EQ(cluster->name, "ha one");
    ASSERT_TRUE(get_linux_cluster_nodes(cluster));
    std::vector<std::string> got;
    for (const linux_cluster_node &n : cluster->nodes)
        got.push_back(n.id + " " + n.name + " " + std::to_string(n.state));
    EXPECT_EQ(got,
              (std::vector<std::string>{"1 alpha 0", "2 bo'b 1", "3 c\"a'r 1", "4 delta 2", "5 echo 0"}));
    // Each name reached cibadmin whole, as one argument.
    EXPECT_NE(argv().find("--query\n--xpath\n//status//node_state[@uname=concat('c\"a', \"'\", 'r')]\n--\n"),
              std::string::npos)
        << argv();
    EXPECT_FALSE(get_linux_cluster_nodes(nullptr));
}

TEST_F(LinuxHa, UnreadableConfiguration)
{
    answer("nodes", "//configuration//nodes", "<nodes><node id=\"1\"");
    auto cluster = get_linux_cluster_name(); // no answer: cibadmin prints nothing
    EXPECT_EQ(cluster->name, "");
    EXPECT_FALSE(get_linux_cluster_nodes(cluster));
    EXPECT_FALSE(get_linux_cluster_uuid(cluster));
}

TEST_F(LinuxHa, MissingIdentifierIsCreatedAndReadBack)
{
    auto cluster = std::make_shared<linux_cluster>();
    EXPECT_FALSE(get_linux_cluster_uuid(cluster));
    ASSERT_TRUE(generate_linux_cluster_uuid(cluster));
    ASSERT_EQ(cluster->uuid.size(), 36u);
    for (size_t i = 0; i < 36; i++) {
        char c = cluster->uuid[i];
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(c, '-');
        else
            EXPECT_TRUE(isdigit((unsigned char)c) || (c >= 'a' && c <= 'f')) << cluster->uuid;
    }
    EXPECT_EQ(cluster->uuid[14], '4');
    std::string first = cluster->uuid;
    cluster->uuid.clear();
    ASSERT_TRUE(get_linux_cluster_uuid(cluster));
    EXPECT_EQ(cluster->uuid, first);
    std::string expected =
        "--modify\n--xml-text\n<crm_config><cluster_property_set id=\"cib-bootstrap-options\"><nvpair "
        "name=\"trellm-cluster-uuid\" value=\"" +
        first + "\" id=\"trellm-property-cluster-uuid\" /></cluster_property_set></crm_config>\n--\n";
    EXPECT_NE(argv().find(expected), std::string::npos) << argv();
}

std::string primitive(const std::string &id, const std::string &dir)
{
    return "<primitive id=\"" + id +
           "\" class=\"ocf\" provider=\"heartbeat\" type=\"Filesystem\">"
           "<instance_attributes id=\"" +
           id + "-ia\"><nvpair id=\"a\" name=\"device\" value=\"/dev/vg/" + id +
           "\"/><nvpair id=\"b\" name=\"directory\" value=\"" + dir +
           "\"/><nvpair id=\"c\" name=\"fstype\" "
           "value=\"xfs\"/></instance_attributes></primitive>";
}

// The status of one node with its operation records of the resources.
std::string node_state(const std::string &id, const std::string &uname,
                       const std::vector<std::pair<std::string, std::string>> &ops)
{
    std::string xml = "<node_state id=\"" + id + "\" uname=\"" + uname +
                      "\" crmd=\"online\" join=\"member\"><lrm id=\"" + id + "\"><lrm_resources>";
    for (const auto &[res, op] : ops)
        xml += "<lrm_resource id=\"" + res + "\" type=\"Filesystem\"><lrm_rsc_op id=\"" + res +
               "_last_failure_0\" operation_key=\"" + res +
               "_monitor_0\" operation=\"monitor\" rc-code=\"7\" "
               "op-status=\"0\"/><lrm_rsc_op id=\"" +
               res + "_last_0\" operation_key=\"" + res + "_" + op + "_0\" operation=\"" + op +
               "\" rc-code=\"0\" op-status=\"0\"/></lrm_resource>";
    return xml + "</lrm_resources></lrm></node_state>";
}

TEST_F(LinuxHa, ClusteredFileSystemsAndTheirLocations)
{
    nodes({
        {"1", "n1", "'n1'", "online", "member", ""},
        {"2", "n2", "'n2'", "online", "member", ""},
        {"3", "n3", "'n3'", "online", "member", ""},
        {"4", "n4", "'n4'", "online", "member", "on"},
    });
    answer("clone", "//configuration/resources/clone//primitive[@type='Filesystem']",
           "<xpath-query>" + primitive("shared", "/srv/shared") + primitive("idle", "/srv/idle") +
               "</xpath-query>");
    answer("group", "//configuration/resources/group//primitive[@type='Filesystem']",
           "<xpath-query>" + primitive("gone", "/srv/gone") + primitive("one", "/srv/one") +
               primitive("two", "/srv/two") + primitive("other", "/srv/other") + "</xpath-query>");
    answer("all", "//status/node_state",
           "<xpath-query>" +
               node_state("1", "n1",
                          {{"shared", "start"}, {"one", "monitor"}, {"two", "start"}, {"other", "migrate"}}) +
               node_state("2", "n2", {{"shared", "monitor"}, {"two", "start"}}) +
               node_state("3", "n3", {{"shared", "start"}}) + node_state("4", "n4", {{"idle", "start"}}) +
               "</xpath-query>");
    std::shared_ptr<std::vector<linux_cluster_filesystem_info>> list;
    ASSERT_TRUE(get_linux_clustered_filesystems(list));
    ASSERT_TRUE(list);
    std::vector<std::string> got;
    for (const auto &fs : *list) {
        std::string line =
            fs.mnt_point + " " + fs.fs_name + " " + fs.type + (fs.is_clone ? " clone" : " group");
        for (const std::string &l : fs.locations)
            line += " " + l;
        got.push_back(line);
    }
    // In resource id order: a clone on three nodes, a group on exactly one (a standby node counts for none).
    EXPECT_EQ(got, (std::vector<std::string>{"/srv/one /dev/vg/one xfs group n1",
                                             "/srv/shared /dev/vg/shared xfs clone n1 n2 n3"}));
    std::shared_ptr<linux_cluster_filesystem_info> found;
    EXPECT_TRUE(find_linux_clustered_filesystem("/srv/one", found));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->locations, std::vector<std::string>{"n1"});
    std::shared_ptr<linux_cluster_filesystem_info> none;
    EXPECT_FALSE(find_linux_clustered_filesystem("/srv/one/", none));
    EXPECT_FALSE(find_linux_clustered_filesystem("/srv/two", none));
    EXPECT_FALSE(none);
}

TEST(LinuxHaXPath, LiteralsKeepEveryQuote)
{
    struct row {
        const char *text, *literal;
    };
    const row rows[] = {
        {"plain", "'plain'"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"a'b\"c'", "concat('a', \"'\", 'b\"c', \"'\", '')"},
        {"", "''"},
    };
    for (const row &r : rows)
        EXPECT_EQ(linux_cluster_xpath_literal(r.text), r.literal) << r.text;
}

} // namespace
