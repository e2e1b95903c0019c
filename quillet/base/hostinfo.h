// hostinfo: what the engine reports and sizes itself by on the host it runs
// on (a processor speed figure, processors, memory, the data-segment limit,
// the host name and the effective user), built by the start of a backup run
// and by the application object. processinfo: one process's identity from
// the kernel's per-process stat file, used by the process lock and the
// memory-usage lines.
//
// Nothing here throws for a system failure: figures fall back or stay 0.
//
// Thread safety: plain values. The process-wide speed and processor count
// are measured once; concurrent first constructions may both measure, and
// the last write wins (both write the same kind of figure).
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/xml_message.h"

#include <iosfwd>
#include <stdint.h>

typedef struct _xmlNode *xmlNodePtr;

class hostinfo
{
  public:
    // Fills every member.
    hostinfo();

    // speed, memory, processors, name and OS user, each followed by a line end.
    void write(std::ostream &out) const;
    // The same five items: three integers, then two lines.
    void read(std::istream &in);
    // Adds the child "host" (speed, memory, numprocs, name, osuser) to parent.
    xmlNodePtr toxml(xmlNodePtr parent) const;
    // A new element "host" with the same five attributes.
    xml_messagep tomessage() const;

    // The running program's path; empty (with a message on channel 1) when
    // /proc/self/exe cannot be read.
    static ustring QueryBinPath();
    // The same for another link (a seam for tests).
    static ustring QueryBinPath(const char *link);
    // The host is never on battery power: 0, with a line on channel 6.
    static int onbatterypower();

    int32_t speed;      // processor speed figure
    int32_t memory;     // MiB
    int32_t datalimit;  // MiB of the data segment
    int32_t processors; // at least 1
    ustring name;       // host name
    ustring osuser;     // effective user's name, "unknown" when it has none

    // The figures shared by all values: measured once, and the last memory
    // and data-limit figures.
    static int32_t processspeed;
    static int32_t processprocessors;
    static int32_t lastmemory;
    static int32_t lastdatalimit;
    // Physical memory in MB reported instead of asking the system, when not 0
    // (the option physicalRAM binds it as client_config_flags::physicalrammb).
    static int32_t physicalrammb;

    // The speed figure of two clock differences (the second read only when
    // the first is not positive).
    static int32_t speedfigure(double first, double second);
    // Memory and data limit from the option (MiB, 0 none), the system's
    // memory (MiB) and the data-segment limit (bytes, -1 unknown or unlimited).
    static void memoryfigures(int32_t option, int64_t systemmb, int64_t datalimitbytes, int32_t &memory,
                              int32_t &datalimit);
};

class processinfo
{
  public:
    // The calling process.
    processinfo();
    // Process pid; process id 0 and an empty command when it cannot be read.
    explicit processinfo(int64_t pid);
    // Fills the record from the text of a stat file (pid is set only when
    // the command, start time and size were all read).
    void parse(int64_t pid, const char *text);

    int64_t pid;        // 0 when unknown
    ustring command;    // "(name)" as the kernel shows it, at most 255 characters
    uint64_t starttime; // clock ticks after boot
    int64_t memory;     // virtual size in MiB
};
