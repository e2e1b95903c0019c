// The engine's small time services: wall-clock seconds for elapsed times, the
// texts of log and report time stamps, the process's CPU time (with the
// per-thread fallback of old kernels), and timer, a profiling tree of named
// timers (the hashing threads create it switched off and use it for CPU time).
//
// Thread safety: the clock functions are safe anywhere. A timer is shared by
// the threads that time into it; every operation but merge and cputime takes
// its lock (merge only timers nobody else uses; cputime from the owner).
#pragma once

#include "quillet/base/atomic.h"
#include "quillet/base/mtex.h"
#include "quillet/base/tassoc.h"
#include "quillet/base/ustring.h"

#include <stddef.h>
#include <stdint.h>

// Process-wide values set by static initialisation.
extern double starttime;      // wall-clock seconds at process start
extern long clockticks;       // sysconf(_SC_CLK_TCK)
extern atomicdouble cputotal; // CPU seconds collected from the threads
extern int32_t cpuepoch;      // number of CPU collections
extern uint8_t kernelprobed;  // probekernelcpu ran
extern uint8_t perprocesscpu; // the kernel counts CPU time per process

// Wall-clock seconds (microsecond fraction).
double timenow();
// timenow() - starttime.
double timesincestart();
// "%04dh:%02dm:%02ds" of the whole seconds.
ustring hoursminutesseconds(double seconds);
// Style 1: ISO 8601 with milliseconds ("Z" in UTC or at a zero offset, else
// the local offset of that time, "+05:30"); other styles
// "yyyy/mm/dd-hh:mm:ss.fffff" (10-microsecond units). Writes at most size
// bytes into buf and returns buf.
char *formattime(char *buf, size_t size, int style, int local, double seconds);
// Reads "Linux version a.b.c-d" and sets perprocesscpu (3.x and later, or 2.6.6+).
void probekernelcpu();
// The same for a given version text (for other hosts); the verdict.
bool probekernelcpu(const ustring &versiontext);

namespace timestamp
{
// UTC "%04d/%02d/%02d-%02d:%02d:%02d.%05d".
ustring text(double seconds);
ustring now();
} // namespace timestamp

// User and system times of times(), and their log line.
class processtimes
{
  public:
    processtimes() : user(0), system(0) {}
    void snapshot();
    // "times usr=%d sys=%d tot=%d" (milliseconds since the snapshot) to the debug log.
    void log() const;
    long user;   // clock ticks at the snapshot
    long system; // clock ticks at the snapshot
};

class timer : public tassoc<ustring, int>::iterator
{
  public:
    static const int maxnames = 199;
    static const int maxdepth = 10;

    // With a shared map the timer takes its names (not owned); without one an
    // enabled timer makes its own, a disabled one none.
    timer(tassoc<ustring, int> *sharedmap, bool enabled);
    ~timer() override;
    timer(const timer &) = delete;
    timer &operator=(const timer &) = delete;

    void visit(const ustring &key, const int &value) override;

    // The index of a full name, added (count + 1) when new; 0 when full.
    int index(const ustring &fullname);
    void push(const ustring &name);
    void pop();
    void select(const ustring &name);
    // Seconds, calls and seconds per call of a full name (1 when disabled).
    double seconds(const ustring &name);
    double calls(const ustring &name);
    double secondspercall(const ustring &name);
    // Adds the other timer's calls and seconds to the same names here.
    void merge(timer &other);
    // The listing (empty when disabled).
    ustring report(const ustring &title, bool detailed);

    // Process CPU seconds as this timer sees them (0 with x10 bit 0x20000).
    double cputime();
    // The CPU seconds a clock() step from last to now adds (a wrapped counter
    // gains 2^31); 0 when negative or beyond the process's age.
    static double cpuincrement(int64_t last, int64_t now, double age);
    static double processcpu();
    static void addthreadcpu();

    // Push on construction, pop on destruction.
    class scope
    {
      public:
        scope(timer &t, const ustring &name) : t(t) { t.push(name); }
        ~scope() { t.pop(); }

      private:
        timer &t;
    };

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    void selectlocked(const ustring &name, bool counting);
    double lap();
    int indexlocked(const ustring &fullname);

    double clockstart;   // stopwatch start (monotonic seconds)
    double clocklast;    // stopwatch's last reading
    int32_t current;     // running timer's index
    double secs[200];    // seconds per index
    int32_t ncalls[200]; // calls per index
    ustring names[200];  // full name per index
    tassoc<ustring, int> *map;
    uint8_t ownsmap;
    mtex lock;            // error-checking, not recursive
    int32_t count;        // names known, indexes 1..count
    ustring currentname;  // last short name selected
    ustring stack[10];    // enclosing names
    int32_t depth;
    uint8_t enabled;
    int64_t lastticks; // last clock() reading
    double cpuseconds; // CPU seconds accumulated by cputime
};

class sum_timer : public timer
{
  public:
    using timer::timer;
};
