// The /proc readers: each parser on saved copies of the files (including
// lines the kernel may add or change), then the live files of this machine,
// checked for structure and sanity only.
#include "quillet/base/procinfo.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <libxml/tree.h>
#include <string>

namespace
{
// A missing attribute reads as an empty string. libxml2 hands out a copy of the value, which is
// freed here after it has been copied into the string.
std::string attr(xmlNodePtr n, const char *name)
{
    xmlChar *v = xmlGetProp(n, reinterpret_cast<const xmlChar *>(name));
    std::string r = v ? reinterpret_cast<const char *>(v) : "";
    xmlFree(v);
    return r;
}

// A parent for the XML forms, freed with its children.
struct xmlparent {
    xmlNodePtr node = xmlNewNode(nullptr, reinterpret_cast<const xmlChar *>("host"));
    ~xmlparent() { xmlFreeNode(node); }
    xmlNodePtr child() const { return node->children; }
};

// There is no SwapCached line, which has to read as 0. The two HugePages counts carry no kB and
// must stay as they are, while kB values are multiplied by 1024.
const char *meminfotext = "MemTotal:       2048 kB\n"
                          "MemFree:          512 kB\n"
                          "MemAvailable:    9420064 kB\n"
                          "Buffers:           100 kB\n"
                          "Cached:          9092180 kB\n"
                          "SwapTotal:             0 kB\n"
                          "HugePages_Total:       3\n"
                          "HugePages_Free:        2\n"
                          "Hugepagesize:       2048 kB\n";
} // namespace

TEST(procinfo, meminfo_from_text)
{
    // Puts a line ahead of MemTotal, so values must be found by keyword and not by position. 7 kB
    // becomes 7168 bytes.
    procinfo::meminfo m{ustring((std::string("Active:  7 kB\n") + meminfotext).c_str())};
    EXPECT_EQ(m.active, 7168u);
    EXPECT_EQ(m.memtotal, 2097152u);
    EXPECT_EQ(m.memfree, 524288u);
    EXPECT_EQ(m.buffers, 102400u);
    EXPECT_EQ(m.swapcached, 0u); // missing keyword
    EXPECT_EQ(m.hugepages_total, 3u);
    EXPECT_EQ(m.hugepages_free, 2u);
    EXPECT_EQ(m.hugepagesize, 2097152u);
    xmlparent p;
    m.toxml(p.node);
    EXPECT_EQ(attr(p.child(), "total"), "2097152");
    // Used is total less free, 2097152 - 524288 = 1572864; buffers and cache are not taken off.
    EXPECT_EQ(attr(p.child(), "used"), "1572864");
}

TEST(procinfo, word_files_from_text)
{
    procinfo::loadavg l{ustring("44.61 31.63 26.90 46/494 4346\n")};
    EXPECT_DOUBLE_EQ(l.one, 44.61);
    EXPECT_EQ(l.running, 46u);
    EXPECT_EQ(l.total, 494u);
    EXPECT_EQ(l.lastpid, 4346);
    xmlparent p;
    l.toxml(p.node);
    // The averages keep two decimals in XML: 26.90, not 26.9.
    EXPECT_EQ(attr(p.child(), "fifteen"), "26.90");
    // In spite of its name this attribute holds the pair of running and total tasks, not a
    // percentage.
    EXPECT_EQ(attr(p.child(), "percentRunning"), "46/494");

    procinfo::uptime u{ustring("3368.03 12252.22\n")};
    EXPECT_DOUBLE_EQ(u.sys, 3368.03);
    EXPECT_DOUBLE_EQ(u.idle, 12252.22);

    // A kernel with more fields a cpu line and more counters than we read.
    procinfo::stat s{ustring("cpu  10 1 20 300 4 0 5 6 0 0\n"
                             "cpu0 5 0 10 150 2 0 3 3 0 0\n"
                             "cpu1 5 1 10 150 2 0 2 3 0 0\n"
                             "intr 2069 0 0\nctxt 2023\nbtime 1797553000\nprocesses 263\nnewfield 9\n"
                             "procs_running 47\nprocs_blocked 1\n")};
    // The "cpu" line goes to the totals and the numbered ones to the list. Values go by position:
    // softirq is the seventh, here 5, and what follows it does not disturb the reading.
    EXPECT_EQ(s.all.user, 10u);
    EXPECT_EQ(s.all.softirq, 5u);
    ASSERT_EQ(s.cpus.size(), 2u);
    EXPECT_EQ(s.cpus[1].nice, 1u);
    // The first number of the intr line is taken; the rest of the line is left out.
    EXPECT_EQ(s.intr, 2069u);
    EXPECT_EQ(s.ctxt, 2023u);
    EXPECT_EQ(s.btime, 1797553000);
    EXPECT_EQ(s.processes, 263u);
    EXPECT_EQ(s.procs_running, 47u);
    EXPECT_EQ(s.procs_blocked, 1u);
    xmlparent sp;
    s.toxml(sp.node);
    // Attributes of a single processor carry its number, those of the totals do not.
    EXPECT_EQ(attr(sp.child(), "cpu1Nice"), "1");
    EXPECT_EQ(attr(sp.child(), "cpuIdleTask"), "300");

    // A newer kernel's order: pgpgin before the nr_ lines, and lines we do not read.
    procinfo::vmstat v{ustring("pgpgin 8\nnr_free 1\nnr_dirty 5\nnr_writeback 6\nnr_page_table_pages 7\n")};
    EXPECT_EQ(v.value("nr_writeback"), 6u);
    // A name the text does not have gives 0, the same as a counter that stands at zero.
    EXPECT_EQ(v.value("nr_unstable"), 0u);
    EXPECT_EQ(v.value("nr_page_table_pages"), 7u);
    EXPECT_EQ(v.value("pgpgin"), 8u);

    procinfo::procstatus st{ustring("Name:\tx\nVmSize:\t  100 kB\nVmRSS:\t  10 kB\n")};
    EXPECT_EQ(st.vmsize, 102400u);
    EXPECT_EQ(st.vmrss, 10240u);

    // A short Ip row, and an Icmp row longer than we read.
    procinfo::netsnmp sn{
        ustring("Ip: Forwarding DefaultTTL\nIp: 2 64 2212\n"
                "Icmp: A\nIcmp: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27\n"
                "Udp: InDatagrams NoPorts\nUdp: 7 8 9 10\n")};
    // Values go by their place in the second row of each pair, not by the headings: Udp names two
    // columns and still yields its fourth value. Tcp has no rows here and stays at zero.
    EXPECT_EQ(sn.ip[1], 64u);
    EXPECT_EQ(sn.ip[3], 0u); // the row ends early
    EXPECT_EQ(sn.icmp[25], 26u);
    EXPECT_EQ(sn.udp[3], 10u);
    EXPECT_EQ(sn.tcp[0], 0u);

    // Just the TcpExt rows are read into this array; the IpExt row leaves it alone.
    procinfo::netstat ns{ustring("TcpExt: SyncookiesSent SyncookiesRecv\nTcpExt: 4 5\nIpExt: 1 2\n")};
    EXPECT_EQ(ns.tcpext[0], 4u);
    EXPECT_EQ(ns.tcpext[1], 5u);
}

TEST(procinfo, line_files_from_text)
{
    const char *head = "Inter-|   Receive\n face |bytes    packets\n";
    // The first number may touch the colon or stand apart from it, and both forms must give the
    // same record. The "short" interface has too few numbers and gives no record.
    for (const char *line :
         {"eth0:12345 10 0 0 0 0 0 0 2000 20 0 0\n", "eth0: 12345 10 0 0 0 0 0 0 2000 20 0 0\n"}) {
        procinfo::netdev d{ustring((std::string(head) + line + "  short: 1 2 3\n").c_str())};
        ASSERT_EQ(d.records.size(), 1u) << line;
        EXPECT_EQ(d.records[0].name, "eth0");
        EXPECT_EQ(d.records[0].recvbytes, 12345u);
        EXPECT_EQ(d.records[0].recvpackets, 10u);
        // Sent bytes are the ninth number after the colon and sent packets the tenth.
        EXPECT_EQ(d.records[0].transbytes, 2000u);
        EXPECT_EQ(d.records[0].transpackets, 20u);
        xmlparent p;
        d.toxml(p.node);
        // One level deeper than in the other forms: the child holds an element for each interface.
        EXPECT_EQ(attr(p.child()->children, "transBytes"), "2000");
    }
    // The number still fits in 64 bits, so it is read without overflow and has to be judged by its
    // size.
    procinfo::netdev huge{
        ustring((std::string(head) + "e: 6000000000000000000 1 0 0 0 0 0 0 1 1 0 0\n").c_str())};
    EXPECT_TRUE(huge.implausible());

    // An empty directory takes the place of the device directory, so no node is found and the
    // sector size falls back to 512.
    kptest::tempdir dir;
    std::string devdir = dir.path() + "/";
    procinfo::diskstats ds{ustring("   8       0 sda 1 2 3 4 5 6 7 8 9 10 11\n"
                                   "  11       0 sr0 1 2 3 4 5 6 7 8 9 10 11\n"
                                   "   8       1 sda1 9 8 7 6\n"
                                   "   8      16 ../x 1 2 3 4 5 6 7 8 9 10 11\n"),
                           devdir.c_str()};
    // sda and sr0 are the two disks. The "../x" row gives no record although its numbers are
    // complete.
    ASSERT_EQ(ds.disks.size(), 2u);
    EXPECT_EQ(ds.disks[0].name, "sda");
    EXPECT_EQ(ds.disks[0].fields[10], 11u);
    EXPECT_EQ(ds.disks[0].sectorsize, 512); // no device node
    EXPECT_EQ(ds.disks[1].sectorsize, 512);
    // A row with four numbers is a partition; the last of them is the sectors written.
    ASSERT_EQ(ds.partitions.size(), 1u);
    EXPECT_EQ(ds.partitions[0].name, "sda1");
    EXPECT_EQ(ds.partitions[0].writesectors, 6u);

    // A blank line ends the first processor's record. In the second, the line without a colon does
    // so, and the 99 cores after it are not taken over.
    procinfo::cpuinfo c{
        ustring("processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 167\n"
                "model name\t: Intel(R) Xeon(R) Processor\ncpu MHz\t\t: 2599.998\ncpu cores\t: 16\n"
                "power management:\n\nprocessor\t: 1\nvendor_id\t: Other\nstray line\n"
                "cpu cores\t: 99\n")};
    ASSERT_EQ(c.records.size(), 2u);
    EXPECT_EQ(c.records[0].vendorid, "GenuineIntel");
    EXPECT_EQ(c.records[0].family, 6);
    EXPECT_EQ(c.records[0].model, 167);
    EXPECT_EQ(c.records[0].modelname, "Intel(R) Xeon(R) Processor");
    EXPECT_DOUBLE_EQ(c.records[0].mhz, 2599.998);
    EXPECT_EQ(c.records[0].cores, 16);
    EXPECT_EQ(c.records[1].vendorid, "Other");
    EXPECT_EQ(c.records[1].cores, 0); // the stray line ended the record

    procinfo::version v{ustring("  Linux version 6.1 (gcc) #1 SMP\nsecond\n")};
    // Just the first line is kept, with its leading blanks; the XML form drops the blanks.
    EXPECT_EQ(v.text, "  Linux version 6.1 (gcc) #1 SMP");
    xmlparent p;
    v.toxml(p.node);
    EXPECT_EQ(attr(p.child(), "kernel"), "Linux version 6.1 (gcc) #1 SMP");
}

TEST(procinfo, unreadable_and_oversized_files)
{
    // Empty text is handled like a file that gave nothing: the result is empty and no error is
    // raised.
    procinfo::version none{ustring()};
    EXPECT_EQ(none.text, "");
    // The text is valid but too long, and it is dropped whole: even MemTotal, near its start,
    // reads as 0.
    procinfo::meminfo big{ustring((std::string(meminfotext) + std::string(40000, ' ')).c_str())};
    EXPECT_EQ(big.memtotal, 0u);
    procinfo::netdev empty{ustring(std::string(40000, 'x').c_str())};
    ASSERT_EQ(empty.records.size(), 1u); // one empty record
    EXPECT_EQ(empty.records[0].name, "");
}

TEST(procinfo, live_files_of_this_machine)
{
    // Without an argument the readers take their text from the running system, so the checks are
    // limited to what holds on any Linux host.
    procinfo::meminfo m;
    EXPECT_GT(m.memtotal, 0u);
    EXPECT_LE(m.memfree, m.memtotal);
    procinfo::version v;
    // Position 0 means that the text starts with these words.
    EXPECT_EQ(v.text.find("Linux version"), 0);
    procinfo::loadavg l;
    EXPECT_GE(l.total, 1u);
    EXPECT_GT(l.lastpid, 0);
    procinfo::stat s;
    EXPECT_GE(s.cpus.size(), 1u);
    EXPECT_GT(s.btime, 0);
    procinfo::uptime u;
    EXPECT_GT(u.sys, 0.0);
    procinfo::procstatus st;
    EXPECT_GT(st.vmsize, 0u);
    EXPECT_GT(st.vmrss, 0u);
    // The resident part of a process cannot exceed its whole address space.
    EXPECT_LE(st.vmrss, st.vmsize);
    procinfo::netdev d;
    bool haslo = false;
    for (const auto &r : d.records)
        haslo = haslo || r.name == "lo";
    EXPECT_TRUE(haslo);
    procinfo::cpuinfo c;
    EXPECT_GE(c.records.size(), 1u);
    procinfo::diskstats ds;
    // The number of disks is not checked, as a host may list none; those it lists need a usable
    // sector size.
    for (const auto &disk : ds.disks)
        EXPECT_GT(disk.sectorsize, 0) << disk.name.c_str();
    procinfo::vmstat vm;
    EXPECT_GT(vm.value("pgfault"), 0u);
    procinfo::netsnmp sn;
    EXPECT_GT(sn.ip[1], 0u); // the default TTL
}
