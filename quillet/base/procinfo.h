// procinfo: facts about the running Linux system read from /proc. Each class
// reads one file once, at construction, into a list of text tokens (split at
// blanks, or one token a line) and takes its values out of that list with a
// cursor; the values are then plain members. A missing or unreadable file, a
// file of 32768 bytes or more, or a missing keyword leaves the values 0 (or
// empty): nothing here fails. Every class can also be built from a given text
// in place of its file, which is how saved copies of /proc files are parsed.
//
// Thread safety: plain values, built and read by one thread at a time.
#pragma once

#include "quillet/base/ustring.h"

#include <stdint.h>
#include <vector>

typedef struct _xmlNode *xmlNodePtr;

namespace procinfo
{

class valueextractor
{
  public:
    valueextractor() : cursor(0) {}
    virtual ~valueextractor();

    // Reads path into the token list (cursor 0); false (and no tokens) when
    // it cannot be opened or holds 32768 bytes or more.
    bool readfile(const char *path, bool bywords);
    // The same over a given text (a file of 32768 bytes or more is refused).
    bool readtext(const ustring &text, bool bywords, const char *path);
    // From the cursor on, the first token equal to keyword: the cursor moves
    // just past it; not found: false, the cursor stays.
    bool find(const ustring &keyword);
    // Sets the cursor to position, then find.
    bool findfrom(uint32_t position, const ustring &keyword);
    // The token at the cursor (the cursor moves on); empty past the end.
    ustring nexttext();
    // The token before the cursor, moving the cursor back onto it; empty at 0
    // or beyond the list.
    ustring previoustext();
    // The next token in base 10; 0 for an empty or non-numeric one.
    int32_t nextint();
    uint32_t nextunsigned();
    int64_t nextint64();
    uint64_t nextunsigned64();
    double nextdouble();
    // nextunsigned64, multiplied by 1024 when the token after it is "kB".
    uint64_t nextsize();
    // Up to n next values of one row into values (those left stay as they are).
    void readrow(uint64_t *values, int n);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  protected:
    std::vector<ustring> tokens; // the file's words or lines
    uint32_t cursor;             // index of the next token to read
};

// Each class below: the default constructor reads its /proc file; the
// constructor from a text parses that text as the file's content.

class meminfo : private valueextractor
{
  public:
    meminfo();
    explicit meminfo(const ustring &text);
    // Adds the child "memory" to parent.
    void toxml(xmlNodePtr parent) const;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // Bytes (kB lines times 1024); the two HugePages counts are plain counts.
    uint64_t memtotal, memfree, buffers, cached, swapcached, active, inactive, hightotal, highfree, lowtotal,
        lowfree, swaptotal, swapfree, dirty, writeback, mapped, slab, commitlimit, committed_as, pagetables,
        vmalloctotal, vmallocused, vmallocchunk, hugepages_total, hugepages_free, hugepagesize;

  private:
    void parse();
};

class version : private valueextractor
{
  public:
    version();
    explicit version(const ustring &text);
    // Adds the child "version" to parent.
    void toxml(xmlNodePtr parent) const;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    ustring text; // the file's first line; empty when unreadable
};

class loadavg : private valueextractor
{
  public:
    loadavg();
    explicit loadavg(const ustring &text);
    void toxml(xmlNodePtr parent) const;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    double one, five, fifteen; // load averages
    uint64_t running, total;   // runnable and all scheduling entities
    int32_t lastpid;           // last process id used

  private:
    void parse();
};

// One CPU's times in clock ticks.
struct cputimes {
    uint64_t user, nice, system, idle, iowait, irq, softirq;
};

class stat : private valueextractor
{
  public:
    stat();
    explicit stat(const ustring &text);
    void toxml(xmlNodePtr parent) const;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    cputimes all;               // the "cpu" line
    std::vector<cputimes> cpus; // "cpu0", "cpu1", ... in turn
    uint64_t intr;              // interrupts in all
    uint64_t ctxt;              // context switches
    int32_t btime;              // boot time (Unix seconds)
    uint64_t processes;         // forks since boot
    uint32_t procs_running, procs_blocked;

  private:
    void parse();
};

class diskstats : private valueextractor
{
  public:
    struct partition {
        ustring name;
        uint32_t major, minor;
        uint64_t reads, readsectors, writes, writesectors;
    };
    struct disk {
        ustring name;
        uint32_t major, minor;
        uint64_t fields[11]; // fields 4 to 14 of the line
        int32_t sectorsize;  // BLKSSZGET of /dev/<name>; 512 when unknown
    };
    diskstats();
    // devdir: where device nodes are looked up ("/dev/" for the live file).
    diskstats(const ustring &text, const char *devdir);
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    std::vector<partition> partitions;
    std::vector<disk> disks;

  private:
    void parse(const char *devdir);
};

class vmstat : private valueextractor
{
  public:
    enum { count = 37 };
    vmstat();
    explicit vmstat(const ustring &text);
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
    // The value of one of the keywords below; 0 for another name.
    uint64_t value(const char *keyword) const;
    // The keywords read, in order.
    static const char *const keywords[count];

    uint64_t values[count]; // in the order of keywords

  private:
    void parse();
};

class netstat : private valueextractor
{
  public:
    enum { count = 65 };
    netstat();
    explicit netstat(const ustring &text);
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    uint64_t tcpext[count]; // the TcpExt counters in column order

  private:
    void parse();
};

class netsnmp : private valueextractor
{
  public:
    netsnmp();
    explicit netsnmp(const ustring &text);
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    uint64_t ip[19], icmp[26], tcp[14], udp[4]; // counters in column order

  private:
    void parse();
};

class netdev : private valueextractor
{
  public:
    struct record {
        ustring name;
        uint64_t recvbytes, recvpackets;
        uint32_t recverrs, recvdrop;
        uint64_t transbytes, transpackets;
        uint32_t transerrs, transdrop;
    };
    netdev();
    explicit netdev(const ustring &text);
    void toxml(xmlNodePtr parent) const;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
    // True when a record shows an impossible received-byte count (the kernel
    // was caught mid-update).
    bool implausible() const;

    std::vector<record> records; // one empty record when the file is unreadable

  private:
    void parse(bool readable);
};

class uptime : private valueextractor
{
  public:
    uptime();
    explicit uptime(const ustring &text);
    void toxml(xmlNodePtr parent) const;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    double sys, idle; // seconds since boot, idle seconds

  private:
    void parse();
};

class procstatus : private valueextractor
{
  public:
    // The calling thread's status file.
    procstatus();
    explicit procstatus(const ustring &text);
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    uint64_t vmsize, vmrss; // bytes

  private:
    void parse();
};

class cpuinfo : private valueextractor
{
  public:
    struct record {
        ustring vendorid;
        int32_t family;
        int32_t model;
        ustring modelname;
        double mhz;
        int32_t cores;
    };
    cpuinfo();
    explicit cpuinfo(const ustring &text);
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    std::vector<record> records; // one a processor

  private:
    void parse();
};

} // namespace procinfo
