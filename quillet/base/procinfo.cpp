// Readers of the /proc files: tokens, a cursor, and the values taken from them.
#include "quillet/base/procinfo.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/buildinfo.h"
#include "quillet/base/threadbase.h"

#include <fcntl.h>
#include <libxml/tree.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace procinfo
{

namespace
{
// A file this large is not a /proc file we know: it is refused whole.
const size_t maxfile = 32768;

const xmlChar *x(const char *s)
{
    // xmlChar is an unsigned char holding UTF-8; the cast changes the pointer type and copies
    // nothing, so the text has to live until the libxml2 call returns.
    return reinterpret_cast<const xmlChar *>(s);
}

void setprop(xmlNodePtr n, const char *name, const ustring &value)
{
    xmlSetProp(n, x(name), x(value.c_str()));
}

void setu64(xmlNodePtr n, const char *name, uint64_t v)
{
    setprop(n, name, ustring::sprintf("%llu", (unsigned long long)v));
}

void setdouble2(xmlNodePtr n, const char *name, double v)
{
    setprop(n, name, ustring::sprintf("%.2f", v));
}

// Splits text at blanks, dropping empty pieces.
std::vector<std::string> fieldsof(const ustring &line)
{
    std::vector<std::string> out;
    const char *p = line.c_str();
    int n = line.length();
    for (int i = 0; i < n;) {
        while (i < n && (p[i] == ' ' || p[i] == '\t'))
            i++;
        int start = i;
        while (i < n && p[i] != ' ' && p[i] != '\t')
            i++;
        // Blanks at the end of the line leave start at n with nothing behind it; the test keeps
        // that from becoming an empty last piece, which would falsify the field counts that the
        // callers check.
        if (i > start) out.emplace_back(p + start, i - start);
    }
    return out;
}

uint64_t u64of(const std::vector<std::string> &f, size_t field)
{
    // A missing field reads as 0, which lets the parsers take columns by index on short lines.
    return field < f.size() ? strtoull(f[field].c_str(), nullptr, 10) : 0;
}

// Strips blanks, tabs and newlines at both ends.
std::string stripped(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\n");
    return s.substr(b, e - b + 1);
}
} // namespace

MEMMAN_POOLED(valueextractor)
MEMMAN_POOLED(meminfo)
MEMMAN_POOLED(version)
MEMMAN_POOLED(loadavg)
MEMMAN_POOLED(stat)
MEMMAN_POOLED(diskstats)
MEMMAN_POOLED(vmstat)
MEMMAN_POOLED(netstat)
MEMMAN_POOLED(netsnmp)
MEMMAN_POOLED(netdev)
MEMMAN_POOLED(uptime)
MEMMAN_POOLED(procstatus)
MEMMAN_POOLED(cpuinfo)

valueextractor::~valueextractor() = default;

bool valueextractor::readfile(const char *path, bool bywords)
{
    // Cleared before the file is opened: after a failure no tokens remain, and a constructor that
    // ignores the result gets empty texts and zeros from the readers below.
    cursor = 0;
    tokens.clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Files under /proc report a size of 0, so the buffer cannot be sized in advance and is taken
    // at the limit.
    std::string buf(maxfile, '\0');
    size_t got = 0;
    // One read may return less than asked, so it goes on until 0 marks the end. A call interrupted
    // by a signal is repeated; any other error ends the loop, and what came before it is still
    // parsed.
    while (got < maxfile) {
        ssize_t n = read(fd, &buf[got], maxfile - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    buf.resize(got);
    // A buffer filled to the last byte reaches the limit and is refused in readtext, since more
    // could follow: 32767 bytes are accepted, 32768 are not.
    return readtext(ustring(buf.data(), (int)buf.size()), bywords, path);
}

bool valueextractor::readtext(const ustring &text, bool bywords, const char *path)
{
    cursor = 0;
    tokens.clear();
    if ((size_t)text.length() >= maxfile) {
        debug::print("valueextractor::readfile file %s too big", path);
        return false;
    }
    const char *p = text.c_str();
    int n = text.length();
    int start = 0;
    // i runs to n inclusive: the end of the text acts as a separator, so a last token without a
    // newline is kept. i == n is tested first so that p[n] is not looked at.
    for (int i = 0; i <= n; i++) {
        bool cut = i == n || p[i] == '\n' || (bywords && (p[i] == ' ' || p[i] == '\t'));
        if (!cut) continue;
        // Runs of separators give no empty tokens. In line mode this also removes blank lines, so
        // parsers of line tokens do not see them.
        if (i > start) tokens.emplace_back(p + start, i - start);
        start = i + 1;
    }
    return true;
}

bool valueextractor::find(const ustring &keyword)
{
    // The search runs forward from the cursor and wants a whole token, so "cpu" does not stop at
    // "cpu0". A hit leaves the cursor on the token after the keyword; a miss leaves it where it
    // was, so that a missing line does not spoil the search for the next one.
    for (size_t i = cursor; i < tokens.size(); i++) {
        if (tokens[i] == keyword) {
            cursor = (uint32_t)i + 1;
            return true;
        }
    }
    return false;
}

bool valueextractor::findfrom(uint32_t position, const ustring &keyword)
{
    cursor = position;
    return find(keyword);
}

ustring valueextractor::nexttext()
{
    // Past the end the cursor stays put and the text is empty; the strto functions turn that into
    // 0, so the numeric readers below need no end test of their own.
    if (cursor >= tokens.size()) return ustring();
    return tokens[cursor++];
}

ustring valueextractor::previoustext()
{
    if (cursor == 0 || cursor > tokens.size()) return ustring();
    return tokens[--cursor];
}

int32_t valueextractor::nextint()
{
    return (int32_t)strtol(nexttext().c_str(), nullptr, 10);
}

uint32_t valueextractor::nextunsigned()
{
    return (uint32_t)strtoul(nexttext().c_str(), nullptr, 10);
}

int64_t valueextractor::nextint64()
{
    return strtoll(nexttext().c_str(), nullptr, 10);
}

uint64_t valueextractor::nextunsigned64()
{
    return strtoull(nexttext().c_str(), nullptr, 10);
}

double valueextractor::nextdouble()
{
    return strtod(nexttext().c_str(), nullptr);
}

void valueextractor::readrow(uint64_t *values, int n)
{
    // If the row ends early, the rest of values is left as it was, which is why the callers zero
    // the array first. At the end of the tokens the remaining values become 0.
    for (int i = 0; i < n; i++) {
        // A shorter row than expected ends at the next row's heading, which
        // is not read as a value.
        if (cursor < tokens.size() && tokens[cursor].length() > 0 &&
            tokens[cursor].c_str()[tokens[cursor].length() - 1] == ':')
            break;
        values[i] = nextunsigned64();
    }
}

uint64_t valueextractor::nextsize()
{
    uint64_t v = nextunsigned64();
    // The token after the number is used up whether it is "kB" or not: "2048 kB" gives 2097152.
    // For a number without a unit use nextunsigned64, or the next keyword is swallowed.
    if (nexttext() == "kB") v *= 1024;
    return v;
}

// ---------------------------------------------------------------- meminfo

meminfo::meminfo()
{
    readfile("/proc/meminfo", true);
    parse();
}

meminfo::meminfo(const ustring &text)
{
    readtext(text, true, "/proc/meminfo");
    parse();
}

void meminfo::parse()
{
    const struct {
        const char *keyword;
        uint64_t meminfo::*member;
        bool count;
    } fields[] = {
        {"MemTotal:", &meminfo::memtotal, false},
        {"MemFree:", &meminfo::memfree, false},
        {"Buffers:", &meminfo::buffers, false},
        {"Cached:", &meminfo::cached, false},
        {"SwapCached:", &meminfo::swapcached, false},
        {"Active:", &meminfo::active, false},
        {"Inactive:", &meminfo::inactive, false},
        {"HighTotal:", &meminfo::hightotal, false},
        {"HighFree:", &meminfo::highfree, false},
        {"LowTotal:", &meminfo::lowtotal, false},
        {"LowFree:", &meminfo::lowfree, false},
        {"SwapTotal:", &meminfo::swaptotal, false},
        {"SwapFree:", &meminfo::swapfree, false},
        {"Dirty:", &meminfo::dirty, false},
        {"Writeback:", &meminfo::writeback, false},
        {"Mapped:", &meminfo::mapped, false},
        {"Slab:", &meminfo::slab, false},
        {"CommitLimit:", &meminfo::commitlimit, false},
        {"Committed_AS:", &meminfo::committed_as, false},
        {"PageTables:", &meminfo::pagetables, false},
        {"VmallocTotal:", &meminfo::vmalloctotal, false},
        {"VmallocUsed:", &meminfo::vmallocused, false},
        {"VmallocChunk:", &meminfo::vmallocchunk, false},
        {"HugePages_Total:", &meminfo::hugepages_total, true},
        {"HugePages_Free:", &meminfo::hugepages_free, true},
        {"Hugepagesize:", &meminfo::hugepagesize, false},
    };
    // Each keyword is looked for from the start: kernels order these lines
    // differently, and a cursor moved past a line would miss it.
    for (const auto &f : fields) {
        this->*f.member = 0;
        if (findfrom(0, f.keyword)) this->*f.member = f.count ? nextunsigned64() : nextsize();
    }
}

void meminfo::toxml(xmlNodePtr parent) const
{
    // xmlNewChild links the element into the parent's tree, which then owns it, so nothing is
    // freed here. The same holds for the other toxml methods.
    xmlNodePtr n = xmlNewChild(parent, nullptr, x("memory"), nullptr);
    setu64(n, "total", memtotal);
    // Buffers and cache count as used here, as just the free memory is subtracted. All the
    // attributes are in bytes.
    setu64(n, "used", memtotal - memfree);
    setu64(n, "free", memfree);
    setu64(n, "buffers", buffers);
    setu64(n, "cached", cached);
    setu64(n, "swaptotal", swaptotal);
    setu64(n, "swapfree", swapfree);
}

// ---------------------------------------------------------------- version

version::version()
{
    readfile("/proc/version", false);
    if (!tokens.empty()) text = tokens[0];
}

version::version(const ustring &content)
{
    readtext(content, false, "/proc/version");
    if (!tokens.empty()) text = tokens[0];
}

void version::toxml(xmlNodePtr parent) const
{
    xmlNodePtr n = xmlNewChild(parent, nullptr, x("version"), nullptr);
    setprop(n, "kernel", ustring(stripped(text.c_str()).c_str()));
    const buildinfo *build = buildinfo::running();
    // The application name becomes an attribute name, which xmlSetProp does not check: a name with
    // a blank in it would make the document malformed, so it is left out.
    if (build != nullptr && !build->appname.empty() && xmlValidateNameValue(x(build->appname.c_str())))
        setprop(n, build->appname.c_str(), build->appversion);
}

// ---------------------------------------------------------------- loadavg

loadavg::loadavg()
{
    readfile("/proc/loadavg", true);
    parse();
}

loadavg::loadavg(const ustring &text)
{
    readtext(text, true, "/proc/loadavg");
    parse();
}

void loadavg::parse()
{
    // The reads must follow the order of the columns, as each moves the cursor on. "0.20 0.18 0.12
    // 1/80 11206" gives the three loads, 1 running of 80, and 11206 as lastpid.
    one = nextdouble();
    five = nextdouble();
    fifteen = nextdouble();
    ustring procs = nexttext();
    const char *p = procs.c_str();
    char *end = nullptr;
    running = strtoull(p, &end, 10);
    // strtoull stops at the slash, and the total begins one behind it. Without a slash the total
    // is 0 rather than a second reading of the same digits.
    total = (end != nullptr && *end == '/') ? strtoull(end + 1, nullptr, 10) : 0;
    lastpid = nextint();
}

void loadavg::toxml(xmlNodePtr parent) const
{
    xmlNodePtr n = xmlNewChild(parent, nullptr, x("loadavg"), nullptr);
    setdouble2(n, "one", one);
    setdouble2(n, "five", five);
    setdouble2(n, "fifteen", fifteen);
    setprop(n, "percentRunning", ustring::sprintf("%lu/%lu", (unsigned long)running, (unsigned long)total));
    setprop(n, "lastpid", ustring::sprintf("%d", lastpid));
}

// ---------------------------------------------------------------- stat

stat::stat()
{
    readfile("/proc/stat", true);
    parse();
}

stat::stat(const ustring &text)
{
    readtext(text, true, "/proc/stat");
    parse();
}

void stat::parse()
{
    // Reads seven columns in the kernel's order from the cursor, which must stand right behind the
    // record's name. Columns after the seventh stay unread and are passed over by the next find.
    auto record = [this]() {
        cputimes t;
        t.user = nextunsigned64();
        t.nice = nextunsigned64();
        t.system = nextunsigned64();
        t.idle = nextunsigned64();
        t.iowait = nextunsigned64();
        t.irq = nextunsigned64();
        t.softirq = nextunsigned64();
        return t;
    };
    all = cputimes{};
    intr = ctxt = processes = 0;
    btime = 0;
    procs_running = procs_blocked = 0;
    // From here on everything is one forward pass, so the searches have to keep the order of the
    // lines in /proc/stat: looked for after "btime", "ctxt" would be missed. If a line is absent,
    // its zero from above stays.
    if (find("cpu")) all = record();
    // A machine has as many records as the kernel lists, but never more
    // than the tokens could hold.
    for (unsigned n = 0; n < tokens.size() && find(ustring::sprintf("cpu%u", n)); n++)
        cpus.push_back(record());
    // Takes the first number on the line, the total; the counts per interrupt behind it are
    // skipped by the search for "ctxt".
    if (find("intr")) intr = nextunsigned64();
    if (find("ctxt")) ctxt = nextunsigned64();
    if (find("btime")) btime = nextint();
    if (find("processes")) processes = nextunsigned64();
    if (find("procs_running")) procs_running = nextunsigned();
    if (find("procs_blocked")) procs_blocked = nextunsigned();
}

void stat::toxml(xmlNodePtr parent) const
{
    xmlNodePtr n = xmlNewChild(parent, nullptr, x("stat"), nullptr);
    setu64(n, "cpuUser", all.user);
    setu64(n, "cpuNice", all.nice);
    setu64(n, "cpuSys", all.system);
    setu64(n, "cpuIdleTask", all.idle);
    for (unsigned i = 0; i < cpus.size(); i++) {
        setu64(n, ustring::sprintf("cpu%uUser", i).c_str(), cpus[i].user);
        setu64(n, ustring::sprintf("cpu%uNice", i).c_str(), cpus[i].nice);
        setu64(n, ustring::sprintf("cpu%uSys", i).c_str(), cpus[i].system);
        setu64(n, ustring::sprintf("cpu%uIdleTask", i).c_str(), cpus[i].idle);
    }
    setu64(n, "ctxt", ctxt);
    setprop(n, "btime", ustring::sprintf("%d", btime));
    setu64(n, "processes", processes);
}

// ---------------------------------------------------------------- diskstats

diskstats::diskstats()
{
    // Line tokens are needed here because the number of fields on a line tells disks from
    // partitions.
    readfile("/proc/diskstats", false);
    parse("/dev/");
}

diskstats::diskstats(const ustring &text, const char *devdir)
{
    readtext(text, false, "/proc/diskstats");
    parse(devdir);
}

void diskstats::parse(const char *devdir)
{
    for (const ustring &line : tokens) {
        std::vector<std::string> f = fieldsof(line);
        if (f.size() < 3) continue;
        uint32_t major = (uint32_t)u64of(f, 0);
        // RAM disks, floppies, IDE CD-ROMs, md and the like are no disks of ours.
        static const uint32_t skipped[] = {1, 2, 3, 9, 11, 22, 33, 34, 56, 57, 88, 89, 90, 91};
        bool skip = false;
        for (uint32_t s : skipped)
            skip = skip || s == major;
        if (skip) continue;
        uint32_t minor = (uint32_t)u64of(f, 1);
        // A disk line has 3 leading fields and 11 counters, 14 in all; a shorter one is taken as a
        // partition with four counters, such as "8 1 sda1 10 80 5 40". A partition line with all
        // 11 counters lands in disks.
        if (f.size() <= 13) {
            partitions.push_back(partition{ustring(f[2].c_str()), major, minor, u64of(f, 3), u64of(f, 4),
                                           u64of(f, 5), u64of(f, 6)});
            continue;
        }
        disk d;
        d.name = f[2].c_str();
        d.major = major;
        d.minor = minor;
        for (int i = 0; i < 11; i++)
            d.fields[i] = u64of(f, 3 + i);
        d.sectorsize = 512;
        // A name with a slash would reach outside the device folder.
        if (f[2].find('/') == std::string::npos && f[2] != "." && f[2] != "..") {
            std::string node = std::string(devdir) + f[2];
            // O_NONBLOCK keeps the open from waiting on a drive without a medium; the descriptor
            // serves the size query alone. If either call fails, the 512 set above stays.
            int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                int size = 0;
                if (ioctl(fd, BLKSSZGET, &size) == 0 && size >= 0) d.sectorsize = size;
                close(fd);
            }
        }
        disks.push_back(d);
    }
}

// ---------------------------------------------------------------- vmstat

const char *const vmstat::keywords[vmstat::count] = {"nr_dirty",
                                                     "nr_writeback",
                                                     "nr_unstable",
                                                     "nr_page_table_pages",
                                                     "nr_mapped",
                                                     "nr_slab",
                                                     "pgpgin",
                                                     "pgpgout",
                                                     "pswpin",
                                                     "pswpout",
                                                     "pgalloc_high",
                                                     "pgalloc_normal",
                                                     "pgalloc_dma",
                                                     "pgfree",
                                                     "pgactivate",
                                                     "pgdeactivate",
                                                     "pgfault",
                                                     "pgmajfault",
                                                     "pgrefill_high",
                                                     "pgrefill_normal",
                                                     "pgrefill_dma",
                                                     "pgsteal_high",
                                                     "pgsteal_normal",
                                                     "pgsteal_dma",
                                                     "pgscan_kswapd_high",
                                                     "pgscan_kswapd_normal",
                                                     "pgscan_kswapd_dma",
                                                     "pgscan_direct_high",
                                                     "pgscan_direct_normal",
                                                     "pgscan_direct_dma",
                                                     "pginodesteal",
                                                     "slabs_scanned",
                                                     "kswapd_steal",
                                                     "kswapd_inodesteal",
                                                     "pageoutrun",
                                                     "allocstall",
                                                     "pgrotated"};

vmstat::vmstat()
{
    readfile("/proc/vmstat", true);
    parse();
}

vmstat::vmstat(const ustring &text)
{
    readtext(text, true, "/proc/vmstat");
    parse();
}

void vmstat::parse()
{
    // From the start for each keyword, as in meminfo.
    for (int i = 0; i < count; i++)
        values[i] = findfrom(0, keywords[i]) ? nextunsigned64() : 0;
}

uint64_t vmstat::value(const char *keyword) const
{
    // values and keywords share their index. A keyword outside the table gives 0, the same as a
    // counter that stands at 0.
    for (int i = 0; i < count; i++)
        if (strcmp(keywords[i], keyword) == 0) return values[i];
    return 0;
}

// ---------------------------------------------------------------- netstat, netsnmp

netstat::netstat()
{
    readfile("/proc/net/netstat", true);
    parse();
}

netstat::netstat(const ustring &text)
{
    readtext(text, true, "/proc/net/netstat");
    parse();
}

void netstat::parse()
{
    memset(tcpext, 0, sizeof tcpext);
    // The first "TcpExt:" heads the names line, the second the values line.
    if (!find("TcpExt:") || !find("TcpExt:")) return;
    readrow(tcpext, count);
}

netsnmp::netsnmp()
{
    readfile("/proc/net/snmp", true);
    parse();
}

netsnmp::netsnmp(const ustring &text)
{
    readtext(text, true, "/proc/net/snmp");
    parse();
}

void netsnmp::parse()
{
    const struct {
        const char *keyword;
        uint64_t *values;
        int n;
    } lines[] = {{"Ip:", ip, 19}, {"Icmp:", icmp, 26}, {"Tcp:", tcp, 14}, {"Udp:", udp, 4}};
    for (const auto &l : lines) {
        for (int i = 0; i < l.n; i++)
            l.values[i] = 0;
        // The first hit is the names line, the second the values line. Both searches go forward,
        // so the table above has to keep the file's order of protocols; a protocol that is absent
        // stays at 0 and the cursor does not move.
        if (!find(l.keyword) || !find(l.keyword)) continue;
        readrow(l.values, l.n);
    }
}

// ---------------------------------------------------------------- netdev

netdev::netdev()
{
    // A count above this was read while the kernel updated it: read once more.
    for (int attempt = 0; attempt < 2; attempt++) {
        records.clear();
        parse(readfile("/proc/net/dev", false));
        if (!implausible()) break;
        // There is no pause after the second attempt: its values are kept even if they still look
        // implausible.
        if (attempt == 0) threadbase::sleep(1000);
    }
}

netdev::netdev(const ustring &text)
{
    parse(readtext(text, false, "/proc/net/dev"));
}

bool netdev::implausible() const
{
    for (const record &r : records)
        if (r.recvbytes > 5000000000000000000ULL) return true;
    return false;
}

void netdev::parse(bool readable)
{
    if (!readable) {
        // An unreadable file gives one blank record, whereas a readable one without interfaces
        // gives none.
        records.push_back(record{});
        return;
    }
    for (size_t i = 2; i < tokens.size(); i++) {
        std::vector<std::string> f = fieldsof(tokens[i]);
        // The fields are counted before a glued name is split, so 12 are enough in either form.
        // Without a glued count field 12 may then be missing, and transdrop reads as 0.
        if (f.size() <= 11) continue;
        size_t colon = f[0].find(':');
        std::string name = f[0].substr(0, colon);
        if (colon != std::string::npos && colon + 1 < f[0].size()) {
            // "eth0:12345": the received-byte count shares the name's field.
            std::string bytes = f[0].substr(colon + 1);
            f[0] = name;
            // The count moves into a field of its own, so "eth0:12345 7" and "eth0: 12345 7" both
            // have bytes at 1 and packets at 2, and the indices below fit both forms.
            f.insert(f.begin() + 1, bytes);
        }
        record r;
        r.name = name.c_str();
        r.recvbytes = u64of(f, 1);
        r.recvpackets = u64of(f, 2);
        r.recverrs = (uint32_t)u64of(f, 3);
        r.recvdrop = (uint32_t)u64of(f, 4);
        // Eight receive columns fill 1 to 8, so the sending side starts at 9; of each side the
        // first four are kept.
        r.transbytes = u64of(f, 9);
        r.transpackets = u64of(f, 10);
        r.transerrs = (uint32_t)u64of(f, 11);
        r.transdrop = (uint32_t)u64of(f, 12);
        records.push_back(r);
    }
}

void netdev::toxml(xmlNodePtr parent) const
{
    xmlNodePtr n = xmlNewChild(parent, nullptr, x("netdev"), nullptr);
    for (const record &r : records) {
        xmlNodePtr i = xmlNewChild(n, nullptr, x("interface"), nullptr);
        setprop(i, "name", r.name);
        setu64(i, "recvBytes", r.recvbytes);
        setu64(i, "recvPackets", r.recvpackets);
        setu64(i, "recvErrs", r.recverrs);
        setu64(i, "recvDrop", r.recvdrop);
        setu64(i, "transBytes", r.transbytes);
        setu64(i, "transPackets", r.transpackets);
        setu64(i, "transErrs", r.transerrs);
        setu64(i, "transDrop", r.transdrop);
    }
}

// ---------------------------------------------------------------- uptime

uptime::uptime()
{
    readfile("/proc/uptime", true);
    parse();
}

uptime::uptime(const ustring &text)
{
    readtext(text, true, "/proc/uptime");
    parse();
}

void uptime::parse()
{
    sys = nextdouble();
    idle = nextdouble();
}

void uptime::toxml(xmlNodePtr parent) const
{
    xmlNodePtr n = xmlNewChild(parent, nullptr, x("uptime"), nullptr);
    setdouble2(n, "sys", sys);
    setdouble2(n, "idle", idle);
}

// ---------------------------------------------------------------- procstatus

procstatus::procstatus()
{
    // The calling thread's own id also has an entry under /proc. The memory figures describe the
    // address space its threads share, so they hold for the whole process.
    std::string path = "/proc/" + std::to_string((long)syscall(SYS_gettid)) + "/status";
    readfile(path.c_str(), true);
    parse();
}

procstatus::procstatus(const ustring &text)
{
    readtext(text, true, "status");
    parse();
}

void procstatus::parse()
{
    // One forward pass: VmSize stands before VmRSS in the file, so the two searches may not be
    // swapped. Both values are in bytes.
    vmsize = find("VmSize:") ? nextsize() : 0;
    vmrss = find("VmRSS:") ? nextsize() : 0;
}

// ---------------------------------------------------------------- cpuinfo

cpuinfo::cpuinfo()
{
    readfile("/proc/cpuinfo", false);
    parse();
}

cpuinfo::cpuinfo(const ustring &text)
{
    readtext(text, false, "/proc/cpuinfo");
    parse();
}

void cpuinfo::parse()
{
    // Guards records.back() below, which must not run on an empty vector: lines ahead of the first
    // "processor" are skipped.
    bool inrecord = false;
    for (const ustring &line : tokens) {
        std::string l(line.c_str(), line.length());
        size_t colon = l.find(':');
        // A line without a colon closes the record, and what follows is ignored up to the next
        // "processor". Blank lines between records do not arrive here, since readtext drops them.
        if (colon == std::string::npos) {
            inrecord = false;
            continue;
        }
        // The kernel pads keys with tabs before the colon, so the key must be stripped before it
        // is compared. The first colon splits the line; later ones stay in the value.
        std::string key = stripped(l.substr(0, colon));
        std::string value = stripped(l.substr(colon + 1));
        if (key == "processor") {
            // Starts at empty and 0 because not every architecture writes all the keys. The
            // processor's number is not kept; the position in records stands for it.
            records.push_back(record{ustring(), 0, 0, ustring(), 0.0, 0});
            inrecord = true;
            continue;
        }
        if (!inrecord) continue;
        record &r = records.back();
        if (key == "vendor_id")
            r.vendorid = value.c_str();
        else if (key == "cpu family")
            r.family = atoi(value.c_str());
        else if (key == "model")
            r.model = atoi(value.c_str());
        else if (key == "model name")
            r.modelname = value.c_str();
        else if (key == "cpu MHz")
            r.mhz = strtod(value.c_str(), nullptr);
        else if (key == "cpu cores")
            r.cores = atoi(value.c_str());
    }
    for (const record &r : records)
        debug::print("vendorid=%s, cpufamily=%d, model=%d, modelname=%s, cpumhz=%f, cpucores=%d",
                     r.vendorid.c_str(), r.family, r.model, r.modelname.c_str(), r.mhz, r.cores);
}

} // namespace procinfo
