// Cycle-counter timing, the coarse clock and the FIPS switch.

#include "quillet/io/cycletimer.h"

#include "quillet/base/debug.h"
#include "quillet/base/output.h"

#include <atomic>
#include <sys/select.h>
#include <sys/time.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#else
#include <time.h>
#endif

namespace
{

// Measures time as differences of a cycle counter and turns them into seconds with a rate
// calibrated against the time of day. A cycletimer holds two readings, and seconds_for converts
// through ticks_per_second, which fills tickrate on demand. The coarse second and the FIPS request
// are atomics independent of that.
std::atomic<int64_t> tickrate{0};
std::atomic<int64_t> coarsesecond{0};
std::atomic<int32_t> fipsstate{0};

double seconds_for(uint64_t ticks)
{
    int64_t rate = ticks_per_second();
    return rate > 0 ? (double)ticks / (double)rate : 0.0;
}

} // namespace

uint64_t cycle_counter()
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
#endif
}

double walltime_seconds()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (double)tv.tv_sec + (double)tv.tv_usec / 1000000.0;
}

void sleep_ms(uint32_t ms)
{
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    select(0, nullptr, nullptr, nullptr, &tv);
}

int64_t ticks_per_second()
{
    int64_t rate = tickrate.load();
    if (rate != 0) return rate;
    double w0 = walltime_seconds();
    uint64_t c0 = cycle_counter();
    sleep_ms(1);
    double w1 = walltime_seconds();
    uint64_t c1 = cycle_counter();
    // Without a positive interval nothing is stored and 0 is returned, so the next call calibrates
    // again. 3000000 ticks in 0.001 s give a rate of 3000000000.
    if (w1 - w0 > 0) {
        rate = (int64_t)((double)(c1 - c0) / (w1 - w0));
        tickrate.store(rate);
    }
    return rate;
}

void cycletimer::start()
{
    first = last = cycle_counter();
}

uint64_t cycletimer::ticks() const
{
    return cycle_counter() - first;
}

uint64_t cycletimer::lapticks()
{
    uint64_t now = cycle_counter();
    // One reading ends this lap and starts the next, so no ticks fall between laps.
    uint64_t d = now - last;
    last = now;
    return d;
}

void cycletimer::elapsed(uint64_t &t, double &seconds) const
{
    t = ticks();
    seconds = seconds_for(t);
}

double cycletimer::lap()
{
    // The ticks are taken before the conversion, so a calibration on first use does not lengthen
    // this lap; its wait falls into the next one.
    return seconds_for(lapticks());
}

void clock_update()
{
    clock_update_from(walltime_seconds());
}

void clock_update_from(double walltime)
{
    // The cast drops the fraction, so 10.4 becomes 10 and 10.5 becomes 11.
    coarsesecond.store((int64_t)(walltime + 0.5));
}

int64_t current_second()
{
    return coarsesecond.load();
}

namespace
{

bool fipsswitch(int32_t wanted, bool report)
{
    // The exchange returns the old state in one step, so of several threads asking for FIPS at
    // once only one sees 0 and writes the error.
    int32_t before = fipsstate.exchange(wanted);
    if (wanted == 0) {
        if (report && before != wanted) debug::print("FIPS not available on this host");
        return true;
    }
    // A request for FIPS mode must never look granted: the first one is an
    // error whatever the report flag says.
    if (before != wanted) {
        debug::error("FIPS not available on this host");
        if (output *o = output::global()) o->print(1, "FIPS not available on this host");
    }
    return false;
}

} // namespace

bool fipslibinit(bool report)
{
    return fipsswitch(1, report);
}

bool fipslibfinal(bool report)
{
    return fipsswitch(0, report);
}

int32_t fipsrequested()
{
    return fipsstate.load();
}
