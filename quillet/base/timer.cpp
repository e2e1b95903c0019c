// Clock values, time-stamp texts, process CPU time and the timer tree.
#include "quillet/base/timer.h"

#include "quillet/base/debug.h"
#include "quillet/base/memman.h"
#include "quillet/base/xslots.h"

#include <fstream>
#include <sstream>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <sys/times.h>
#include <time.h>
#include <unistd.h>

// Supplies wall-clock readings and their texts, measures process CPU time, and keeps a profile of
// nested named timers. One index of a timer runs at a time: a switch by push, pop or select
// charges the time since the last switch to it, then moves on to the new dotted name. CPU time is
// summed from clock() steps; when the kernel probe denies per-process counting, threads add their
// own growth to cputotal and processcpu returns that sum. Methods ending in "locked" expect the
// lock to be held or, in merge, sole use of the timer.
double timenow()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (double)tv.tv_sec + tv.tv_usec / 1e6;
}

double starttime = timenow();
long clockticks = sysconf(_SC_CLK_TCK);
atomicdouble cputotal;
int32_t cpuepoch = 0;
uint8_t kernelprobed = 0;
uint8_t perprocesscpu = 0;

namespace
{

// Setting the system's date does not move this clock, so laps taken from it cannot turn negative.
double monotonic()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Breaks seconds down; false (epoch used) when the C library cannot.
bool breakdown(double seconds, bool local, struct tm &tm, long &micros)
{
    // The cast drops the fraction: 1.25 gives t = 1 and micros = 250000. It rounds toward zero, so
    // -0.5 gives t = 0 and a negative remainder, which is raised to 0 to keep a minus sign out of
    // the text.
    time_t t = (time_t)seconds;
    micros = (long)((seconds - (double)t) * 1e6);
    if (micros < 0) micros = 0;
    struct tm *ok = local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm);
    if (ok == nullptr) {
        time_t zero = 0;
        gmtime_r(&zero, &tm);
        micros = 0;
        return false;
    }
    return true;
}

} // namespace

double timesincestart()
{
    return timenow() - starttime;
}

// Hours are not folded into days: 90061 seconds give "0025h:01m:01s".
ustring hoursminutesseconds(double seconds)
{
    long s = (long)seconds;
    return ustring::sprintf("%04ldh:%02ldm:%02lds", s / 3600, s / 60 % 60, s % 60);
}

char *formattime(char *buf, size_t size, int style, int local, double seconds)
{
    struct tm tm;
    long micros;
    bool ok = breakdown(seconds, local != 0, tm, micros);
    if (style == 1) {
        // tm_gmtoff counts only after a successful local breakdown; the epoch fallback is in UTC
        // and so takes the "Z" form.
        long off = local && ok ? tm.tm_gmtoff : 0;
        if (off == 0) {
            snprintf(buf, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros / 1000);
        } else {
            // The sign is printed apart, so the divisions work on the magnitude: -12600 gives a =
            // 12600 and "-03:30".
            long a = off < 0 ? -off : off;
            snprintf(buf, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld:%02ld", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros / 1000,
                     off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
        }
    } else {
        snprintf(buf, size, "%04d/%02d/%02d-%02d:%02d:%02d.%05ld", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros / 10);
    }
    return buf;
}

ustring timestamp::text(double seconds)
{
    char buf[64];
    return ustring(formattime(buf, sizeof buf, 0, 0, seconds));
}

ustring timestamp::now()
{
    return text(timenow());
}

void processtimes::snapshot()
{
    struct tms t;
    times(&t);
    user = (long)t.tms_utime;
    system = (long)t.tms_stime;
}

void processtimes::log() const
{
    struct tms t;
    times(&t);
    // Without a usable sysconf value 100 ticks per second are assumed; 25 ticks then make 25 *
    // 1000 / 100 = 250 ms. Multiplying first keeps the part below a second.
    long ticks = clockticks > 0 ? clockticks : 100;
    int usr = (int)(((long)t.tms_utime - user) * 1000 / ticks);
    int sys = (int)(((long)t.tms_stime - system) * 1000 / ticks);
    debug::print("times usr=%d sys=%d tot=%d", usr, sys, usr + sys);
}

bool probekernelcpu(const ustring &text)
{
    unsigned long a = 0, b = 0, c = 0, d = 0;
    bool per = false;
    // The prefix is 14 characters long, so something must follow it. Numbers that sscanf does not
    // reach stay 0: "2.6" is read as 2.6.0 and gives false, while "2.6.32" gives true.
    if (text.length() > 14 && sscanf(text.c_str(), "Linux version %lu.%lu.%lu-%lu", &a, &b, &c, &d) >= 1)
        per = a >= 3 || (a == 2 && (b > 6 || (b == 6 && c > 5)));
    debug::print("Linux version: %lu.%lu.%lu-%lu.  Per-process CPU time=%d", a, b, c, d, (int)per);
    return per;
}

void probekernelcpu()
{
    // An unreadable file leaves the text empty, so the verdict is false and CPU time is collected
    // thread by thread. kernelprobed is set either way, so later callers do not probe again.
    std::ifstream in("/proc/version");
    std::stringstream s;
    s << in.rdbuf();
    perprocesscpu = probekernelcpu(ustring(s.str())) ? 1 : 0;
    kernelprobed = 1;
}

// ---- timer ----

void *timer::operator new(size_t size)
{
    return memman::getspace(size, "timer");
}

// The destructor is virtual, so size is that of the object's real type and matches what operator
// new was given.
void timer::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "timer");
}

timer::timer(tassoc<ustring, int> *sharedmap, bool on)
    : clockstart(monotonic()), clocklast(clockstart), current(0), map(nullptr), ownsmap(0), count(0),
      depth(0), enabled(on ? 1 : 0), lastticks(0), cpuseconds(0)
{
    memset(secs, 0, sizeof secs);
    memset(ncalls, 0, sizeof ncalls);
    if (sharedmap != nullptr) {
        map = sharedmap;
        // Runs visit over the map, so names keep the indexes they have there; the result becomes
        // count.
        count = map->foreach (*this);
    } else if (on) {
        map = new tassoc<ustring, int>(32, true);
        ownsmap = 1;
    }
}

timer::~timer()
{
    if (ownsmap) delete map;
}

void timer::visit(const ustring &key, const int &value)
{
    if (value >= 1 && value <= maxnames) names[value] = key;
}

double timer::lap()
{
    double now = monotonic();
    double d = now - clocklast;
    clocklast = now;
    return d;
}

// The linear search also serves a disabled timer, which may have no map. A full table yields 0, a
// slot that report does not list.
int timer::indexlocked(const ustring &fullname)
{
    int i = 0;
    if (map != nullptr && map->lookup(fullname, i)) return i;
    for (int k = 1; k <= count; k++)
        if (names[k] == fullname) return k;
    if (count >= maxnames) return 0;
    i = ++count;
    names[i] = fullname;
    if (map != nullptr) map->set(fullname, i);
    return i;
}

int timer::index(const ustring &fullname)
{
    lock.lock();
    int i = indexlocked(fullname);
    lock.unlock();
    return i;
}

// With the stack holding "" and "a", the name "b" becomes "a.b"; empty levels add no dot.
// Selecting the timer that already runs changes nothing and counts no call.
void timer::selectlocked(const ustring &name, bool counting)
{
    ustring full;
    for (int i = 0; i < depth && i < maxdepth; i++) {
        if (stack[i].empty()) continue;
        full += stack[i];
        full.appendchar('.');
    }
    full += name;
    int i = indexlocked(full);
    if (i != current) {
        // This must come before current changes, because the elapsed time belongs to the timer
        // being left.
        secs[current] += lap();
        if (counting) ncalls[i]++;
        current = i;
        currentname = name;
    }
}

void timer::push(const ustring &name)
{
    if (!enabled) return;
    lock.lock();
    if (depth < maxdepth) stack[depth] = currentname;
    // Depth goes on counting past maxdepth, where names are no longer stored, so that pops still
    // pair with pushes.
    depth++;
    selectlocked(name, true);
    lock.unlock();
}

// Going back to the enclosing timer is not a new call, hence no counting. If nothing was selected
// before the outermost push, the name returned to is empty; it gets an index of its own, which
// report leaves out.
void timer::pop()
{
    if (!enabled) return;
    lock.lock();
    if (depth > 0) depth--;
    ustring back = depth < maxdepth ? stack[depth] : ustring();
    // The enclosing names are those below the popped level.
    selectlocked(back, false);
    lock.unlock();
}

void timer::select(const ustring &name)
{
    if (!enabled) return;
    lock.lock();
    selectlocked(name, true);
    lock.unlock();
}

// Asking for an unknown name adds it to the table. Time of the running timer since the last switch
// is not yet included.
double timer::seconds(const ustring &name)
{
    if (!enabled) return 1;
    lock.lock();
    double v = secs[indexlocked(name)];
    lock.unlock();
    return v;
}

double timer::calls(const ustring &name)
{
    if (!enabled) return 1;
    lock.lock();
    double v = ncalls[indexlocked(name)];
    lock.unlock();
    return v;
}

double timer::secondspercall(const ustring &name)
{
    if (!enabled) return 1;
    lock.lock();
    int i = indexlocked(name);
    double v = ncalls[i] ? secs[i] / ncalls[i] : 0;
    lock.unlock();
    return v;
}

// The same name can have different indexes in the two timers, so entries are matched by name and
// not by position.
void timer::merge(timer &other)
{
    if (!enabled) return;
    for (int k = 1; k <= other.count; k++) {
        int i = indexlocked(other.names[k]);
        ncalls[i] += other.ncalls[k];
        secs[i] += other.secs[k];
    }
}

ustring timer::report(const ustring &title, bool detailed)
{
    if (!enabled) return ustring();
    lock.lock();
    // Charges the running timer up to now; lap also moves clocklast, so the next switch does not
    // count this time again.
    secs[current] += lap();
    ncalls[current]++;
    double total = 0;
    for (int k = 1; k <= count; k++)
        if (!names[k].empty()) total += secs[k];
    ustring out(title);
    if (detailed)
        out += "\n % time  seconds    ms/self   ms/self+desc.   calls  timer name\n ------  -------  "
               "---------   "
               "-------------   -----  --------------------------";
    else
        out += "\ntimer name   calls   ms/self\n-------- ---------- --------";
    double sumpct = 0;
    long sumcalls = 0;
    for (int k = 1; k <= count; k++) {
        if (names[k].empty()) continue;
        // A name can be known without any call, for example after a query through seconds, and the
        // averages below would divide by zero.
        if (ncalls[k] == 0) {
            out += ustring::sprintf(" %s:%d=---", names[k].c_str(), 0);
            continue;
        }
        if (detailed) {
            double withdesc = 0;
            int len = names[k].length();
            for (int j = 1; j <= count; j++)
                if (names[j].length() >= len && strncmp(names[j].c_str(), names[k].c_str(), (size_t)len) == 0)
                    withdesc += secs[j];
            double pct = total > 0 ? secs[k] / total * 100 : 0;
            // Averages are in milliseconds: 0.5 seconds over 4 calls print as 125.000.
            out += ustring::sprintf("\n%7.2f %8.3f %10.3f %15.3f %7d %s", pct, secs[k],
                                    secs[k] / ncalls[k] * 1000, withdesc / ncalls[k] * 1000, ncalls[k],
                                    names[k].c_str());
            sumpct += pct;
            sumcalls += ncalls[k];
        } else {
            out +=
                ustring::sprintf(" %s:%d=%3.3fms", names[k].c_str(), ncalls[k], secs[k] / ncalls[k] * 1000);
        }
    }
    if (detailed) {
        out += "\n -------------------------- totals --------------------------------------------\n";
        out += ustring::sprintf("%7.2f %8.3f %34ld\n", sumpct, total, sumcalls);
    }
    lock.unlock();
    return out;
}

// A step from 2147000000 to 1000000 is negative; adding 2^31 makes it 1483648 microseconds, or
// about 1.48 seconds. That counts only if the process is at least that old.
double timer::cpuincrement(int64_t last, int64_t now, double age)
{
    int64_t d = now - last;
    if (d < 0) d += (int64_t)1 << 31;
    double s = (double)d / 1000000.0;
    return s > 0 && s <= age ? s : 0;
}

// lastticks starts at 0, so the first call takes in all CPU time since the process began. If
// clock() fails, the old total is returned and lastticks stays, so the next good reading covers
// the gap.
double timer::cputime()
{
    if (debugslot(10) & 0x20000) return 0;
    clock_t now = clock();
    if (now == (clock_t)-1) return cpuseconds;
    cpuseconds += cpuincrement(lastticks, (int64_t)now, timesincestart());
    lastticks = (int64_t)now;
    return cpuseconds;
}

namespace
{
// Each thread reads process CPU with a reading of its own.
thread_local int64_t threadlastticks = 0;
thread_local double threadseconds = 0;

// Works like cputime, but on thread-local state, so no lock is needed.
double threadreading()
{
    if (debugslot(10) & 0x20000) return 0;
    clock_t now = clock();
    if (now == (clock_t)-1) return threadseconds;
    threadseconds += timer::cpuincrement(threadlastticks, (int64_t)now, timesincestart());
    threadlastticks = (int64_t)now;
    return threadseconds;
}
} // namespace

// In the fallback the sum holds only what threads have handed in through addthreadcpu so far.
double timer::processcpu()
{
    if (!kernelprobed) probekernelcpu();
    if (perprocesscpu) return threadreading();
    __atomic_add_fetch(&cpuepoch, 1, __ATOMIC_RELAXED);
    return cputotal.get();
}

void timer::addthreadcpu()
{
    if (!kernelprobed) probekernelcpu();
    if (perprocesscpu) return;
    // The thread's share is kept in its own diagnostic record; a thread
    // without one would share the log's spare record with other threads.
    threaddata *td = debug::registeredthread();
    if (td == nullptr) return;
    double now = threadreading();
    // Only growth since the thread's last contribution is added: with 2.0 recorded and 2.5 read,
    // cputotal gains 0.5. Repeated calls therefore count nothing twice.
    if (now > td->cpuseconds) {
        cputotal.add(now - td->cpuseconds);
        td->cpuseconds = now;
    }
    td->cpuepoch = __atomic_load_n(&cpuepoch, __ATOMIC_RELAXED);
}
