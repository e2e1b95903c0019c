// Host figures (fallbacks of memory and data limit, the speed figure, stream
// and XML forms, the program path) and process identities from stat files,
// including commands with blanks and parentheses.
#include "quillet/base/hostinfo.h"
#include "quillet/base/unixuser.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <libxml/tree.h>
#include <sstream>
#include <string>
#include <unistd.h>

// Checks the host record and the process record against the machine the test runs on and against
// fixed inputs. The figure functions are fed tables of arguments and results. A hostinfo built on
// the spot is compared with what the system calls report, then its fields are overwritten with
// known values so that the stream, message and XML forms can be compared exactly. For processinfo,
// a pid that no process has yields an empty object, into which parse then reads hand-made stat
// lines.
TEST(hostinfo, memory_and_data_limit_figures)
{
    const struct {
        int32_t option;
        int64_t systemmb, limitbytes;
        int32_t memory, datalimit;
    } cases[] = {
        {8, 16000, -1, 2048, 2048},            // a tiny option value
        {0, 16000, -1, 16000, 16000},          // no limit: the memory figure
        {0, 16000, 1048576 * 100, 16000, 100}, // a limit in MiB
        {4096, 16000, -1, 4096, 4096},         // the option wins
        {0, 0, -1, 2048, 2048},                // unknown memory
    };
    for (const auto &c : cases) {
        int32_t m = 0, d = 0;
        // The option and the system memory are in MiB, the limit in bytes: 104857600 comes back as
        // 100. A limit of -1 makes the second result repeat the first.
        hostinfo::memoryfigures(c.option, c.systemmb, c.limitbytes, m, d);
        EXPECT_EQ(m, c.memory) << c.option << " " << c.systemmb;
        EXPECT_EQ(d, c.datalimit) << c.option << " " << c.systemmb;
    }
}

TEST(hostinfo, speed_figure)
{
    // The second argument counts when the first is zero, on another scale: 0.001 as the first and
    // 0.01 as the second both give 20000.
    EXPECT_EQ(hostinfo::speedfigure(0.001, 0), 20000);
    EXPECT_EQ(hostinfo::speedfigure(0, 0.01), 20000);
    EXPECT_EQ(hostinfo::speedfigure(0, 0), 200);
    EXPECT_GT(hostinfo::speedfigure(1e-300, 0), 0); // capped, never overflows
}

TEST(hostinfo, this_host_and_its_forms)
{
    hostinfo h;
    EXPECT_GE(h.processors, 1);
    EXPECT_GT(h.memory, 15);
    EXPECT_GT(h.speed, 0);
    char host[256] = "";
    gethostname(host, sizeof host);
    EXPECT_EQ(h.name, host);
    EXPECT_EQ(h.osuser, unixuser::byuid((int)geteuid()).name);
    // Building a hostinfo also sets these two statics, so they must be compared before the fields
    // of h are replaced below.
    EXPECT_EQ(hostinfo::processspeed, h.speed);
    EXPECT_EQ(hostinfo::lastmemory, h.memory);

    h.speed = 300;
    h.memory = 1024;
    h.processors = 4;
    h.name = "host a";
    h.osuser = "user b";
    std::stringstream io;
    h.write(io);
    EXPECT_EQ(io.str(), "300\n1024\n4\nhost a\nuser b\n");
    // This object starts with the host's own figures, so each match below shows that read replaced
    // the field. The blanks in both names show that it takes whole lines.
    hostinfo back;
    back.read(io);
    EXPECT_EQ(back.speed, 300);
    EXPECT_EQ(back.memory, 1024);
    EXPECT_EQ(back.processors, 4);
    EXPECT_EQ(back.name, "host a");
    EXPECT_EQ(back.osuser, "user b");

    xml_messagep m = h.tomessage();
    EXPECT_EQ(m->get("numprocs"), "4");
    EXPECT_EQ(m->get("osuser"), "user b");
    xmlNodePtr parent = xmlNewNode(nullptr, reinterpret_cast<const xmlChar *>("p"));
    xmlNodePtr n = h.toxml(parent);
    xmlChar *v = xmlGetProp(n, reinterpret_cast<const xmlChar *>("memory"));
    EXPECT_STREQ(reinterpret_cast<const char *>(v), "1024");
    xmlFree(v);
    xmlFreeNode(parent);

    EXPECT_EQ(hostinfo::onbatterypower(), 0);
}

TEST(hostinfo, program_path)
{
    char self[4096];
    // readlink writes no terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    EXPECT_EQ(hostinfo::QueryBinPath(), self);
    kptest::tempdir dir;
    EXPECT_EQ(hostinfo::QueryBinPath(dir.file("missing").c_str()), "");
}

TEST(processinfo, stat_files)
{
    processinfo me;
    EXPECT_EQ(me.pid, (int64_t)getpid());
    EXPECT_EQ(me.command.find("("), 0);
    EXPECT_GT(me.starttime, 0u);
    EXPECT_GT(me.memory, 0);

    // Linux pids stay far below this number, so no stat file exists for it.
    processinfo none(999999999);
    EXPECT_EQ(none.pid, 0);
    EXPECT_EQ(none.command, "");

    const char *tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242 2097152 99\n";
    const struct {
        std::string text;
        int64_t pid;
        const char *command;
        uint64_t start;
    } cases[] = {
        {"12 (cat)" + std::string(tail), 12, "(cat)", 4242},
        {"12 (my prog)" + std::string(tail), 12, "(my prog)", 4242}, // a blank in the command
        {"12 (a) b)" + std::string(tail), 12, "(a) b)", 4242},       // a parenthesis in it
        {"12 (cat) S 1 2", 0, "", 0},                                // cut short
        {"12 cat S 1", 0, "", 0},                                    // no parentheses
    };
    for (const auto &c : cases) {
        processinfo p(999999999);
        p.parse(12, c.text.c_str());
        EXPECT_EQ(p.pid, c.pid) << c.text;
        EXPECT_EQ(p.command, c.command) << c.text;
        EXPECT_EQ(p.starttime, c.start) << c.text;
    }
    processinfo p(999999999);
    p.parse(12, ("12 (cat)" + std::string(tail)).c_str());
    EXPECT_EQ(p.memory, 2);
    processinfo longname(999999999);
    longname.parse(1, ("1 (" + std::string(300, 'x') + ")" + tail).c_str());
    // The 300 letters and two parentheses make 302 characters, cut to 255.
    EXPECT_EQ(longname.command.length(), 255);
}
