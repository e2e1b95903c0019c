// Host figures and process identities.
#include "quillet/base/hostinfo.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/outputroute.h"
#include "quillet/base/timer.h"
#include "quillet/base/unixuser.h"

#include <algorithm>
#include <errno.h>
#include <istream>
#include <libxml/tree.h>
#include <limits.h>
#include <ostream>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

// Collects figures about the host and about one process, and passes the host figures on as text,
// XML or a message. The first hostinfo measures speed and processor count into the shared statics
// and later ones reuse them, while memory, data limit and names are read anew for each object.
// write and read must keep the same order of items, since the text carries no field names.
// processinfo starts empty and is filled by parse only when the needed fields were all found.
int32_t hostinfo::processspeed = 0;
int32_t hostinfo::processprocessors = 0;
int32_t hostinfo::lastmemory = 0;
int32_t hostinfo::lastdatalimit = 0;
int32_t hostinfo::physicalrammb = 0;

int32_t hostinfo::speedfigure(double first, double second)
{
    // A clock this fast would overflow the figure: it is capped.
    const double cap = INT_MAX / 100;
    // The quotient is cut to a whole number before the multiplication: 0.03125 gives 6.4, then
    // 600. The cap keeps the product within 32 bits.
    if (first > 0) return (int32_t)std::min(cap, 2.0 / (10.0 * first)) * 100;
    if (second > 0) return (int32_t)std::min(cap, 2.0 / second) * 100;
    return 200;
}

void hostinfo::memoryfigures(int32_t option, int64_t systemmb, int64_t datalimitbytes, int32_t &mem,
                             int32_t &limit)
{
    // A nonzero option replaces the system figure. With 8192 MiB and a limit of 536870912 bytes
    // the results are 8192 and 512; a memory figure of 15 or less sets both to 2048.
    mem = option != 0 ? option : (int32_t)systemmb;
    limit = datalimitbytes < 0 ? mem : (int32_t)(datalimitbytes / 1048576);
    if (mem <= 15) mem = limit = 2048;
}

hostinfo::hostinfo() : speed(0), memory(0), datalimit(0), processors(0)
{
    if (processspeed == 0) {
        double a = timenow();
        double b = timenow();
        double second = 0;
        // Two equal readings give no usable divisor, so a second pair is timed.
        if (b - a <= 0) {
            double c = timenow();
            second = timenow() - c;
        }
        processspeed = speedfigure(b - a, second);
        // The processors this process may run on (its affinity mask, which a
        // container or taskset narrows), not every one the host has online.
        cpu_set_t mask;
        CPU_ZERO(&mask);
        long n =
            sched_getaffinity(0, sizeof(mask), &mask) == 0 ? CPU_COUNT(&mask) : sysconf(_SC_NPROCESSORS_ONLN);
        // sysconf returns -1 on failure, which this raises to 1.
        processprocessors = n < 1 ? 1 : (int32_t)n;
    }
    speed = processspeed;
    processors = processprocessors;

    long pages = sysconf(_SC_PHYS_PAGES);
    long pagesize = sysconf(_SC_PAGESIZE);
    // 4194304 pages of 4096 bytes give 4194304 * 4 / 1024 = 16384 MiB. A failed query gives 0,
    // which leads memoryfigures to its fallback when no option is set.
    int64_t systemmb = pages > 0 && pagesize > 0 ? (int64_t)pages * (pagesize / 1024) / 1024 : 0;
    struct rlimit rl;
    int64_t limitbytes = -1;
    // An unlimited segment stays -1, so the data limit follows the memory figure.
    if (getrlimit(RLIMIT_DATA, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limitbytes = (int64_t)rl.rlim_cur;
    memoryfigures(physicalrammb, systemmb, limitbytes, memory, datalimit);
    lastmemory = memory;
    lastdatalimit = datalimit;

    char host[256];
    if (gethostname(host, sizeof host) == 0) {
        // POSIX does not promise a terminator when the name is cut.
        host[sizeof host - 1] = '\0';
        name = host;
    }
    osuser = "unknown";
    ustring user = unixuser::byuid((int)geteuid()).name;
    if (!user.empty()) osuser = user;
}

void hostinfo::write(std::ostream &out) const
{
    out << speed << '\n'
        << memory << '\n'
        << processors << '\n'
        << name.c_str() << '\n'
        << osuser.c_str() << '\n';
}

void hostinfo::read(std::istream &in)
{
    in >> speed >> memory >> processors;
    // The extraction stops before the line end after the third number; without this skip the first
    // getline would return that empty rest as the name.
    in.ignore(INT_MAX, '\n');
    std::string line;
    std::getline(in, line);
    name = line.c_str();
    std::getline(in, line);
    osuser = line.c_str();
}

xmlNodePtr hostinfo::toxml(xmlNodePtr parent) const
{
    auto x = [](const char *s) { return reinterpret_cast<const xmlChar *>(s); };
    xmlNodePtr n = xmlNewChild(parent, nullptr, x("host"), nullptr);
    xmlSetProp(n, x("speed"), x(ustring::sprintf("%d", speed).c_str()));
    xmlSetProp(n, x("memory"), x(ustring::sprintf("%d", memory).c_str()));
    xmlSetProp(n, x("numprocs"), x(ustring::sprintf("%d", processors).c_str()));
    xmlSetProp(n, x("name"), x(name.c_str()));
    xmlSetProp(n, x("osuser"), x(osuser.c_str()));
    return n;
}

xml_messagep hostinfo::tomessage() const
{
    xml_messagep m(new xml_message("host"));
    m->setattr("speed", ustring::sprintf("%d", speed));
    m->setattr("memory", ustring::sprintf("%d", memory));
    m->setattr("numprocs", ustring::sprintf("%d", processors));
    m->setattr("name", name);
    m->setattr("osuser", osuser);
    return m;
}

ustring hostinfo::QueryBinPath()
{
    return QueryBinPath("/proc/self/exe");
}

ustring hostinfo::QueryBinPath(const char *link)
{
    char buf[4096];
    // readlink writes no terminator, so the length n bounds the text below.
    ssize_t n = readlink(link, buf, sizeof buf);
    if (n < 0) {
        int e = errno;
        outputroute::print(1, "Failed to read symlink /proc/self/exe: %s", ustrerror(e).c_str());
        return ustring();
    }
    if (n == (ssize_t)sizeof buf) debug::print("%s returning possibly truncated path", KP_FUNC);
    return ustring(buf, (int)n);
}

int hostinfo::onbatterypower()
{
    outputroute::print(6, "hostinfo::onbatterypower returning %d", 0);
    return 0;
}

processinfo::processinfo() : processinfo((int64_t)getpid()) {}

processinfo::processinfo(int64_t id) : pid(0), starttime(0), memory(0)
{
    std::string path = "/proc/" + std::to_string((long)id) + "/stat";
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) return;
    char buf[4096];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    parse(id, buf);
}

void processinfo::parse(int64_t id, const char *text)
{
    // The command may hold blanks and parentheses: it runs from the first
    // '(' to the last ')', and the numbers are read after it.
    const char *open = strchr(text, '(');
    const char *close = strrchr(text, ')');
    if (open == nullptr || close == nullptr || close < open) return;
    unsigned long start = 0, vsize = 0;
    // The starred conversions skip fields 3 to 21 of the stat line, leaving 22, the start time,
    // and 23, the virtual size in bytes. Fewer than two stored values leave the record as it was.
    if (sscanf(close + 1,
               " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %*u %*u %lu %lu", &start,
               &vsize) != 2)
        return;
    size_t len = (size_t)(close - open) + 1;
    if (len > 255) len = 255;
    pid = id;
    command = ustring(open, (int)len);
    starttime = start;
    memory = (int64_t)(vsize >> 20);
}
