// Cheap timing by the processor's cycle counter, the coarse current second
// that the clock thread keeps, and the FIPS switch of a run.
//
// Thread safety: a cycletimer belongs to its caller. The ticks-per-second
// value may be calibrated by two threads at once (both store a measurement of
// the same kind). The current second is written by the clock thread alone and
// read by any thread. The FIPS flag changes only by atomic exchange.
#pragma once

#include <stdint.h>

// The processor's cycle counter (the time-stamp counter on x86-64).
uint64_t cycle_counter();
// The time of day in seconds, microseconds as the fraction.
double walltime_seconds();
// Waits ms milliseconds.
void sleep_ms(uint32_t ms);
// Cycle-counter ticks per second, calibrated on first use (0 while a
// calibration could not measure a positive time).
int64_t ticks_per_second();

class cycletimer
{
  public:
    cycletimer() : first(0), last(0) { start(); }
    // start = last = now.
    void start();
    // Ticks since start.
    uint64_t ticks() const;
    // Ticks since the last lap mark; the mark moves to now.
    uint64_t lapticks();
    // Ticks since start, and the same in seconds.
    void elapsed(uint64_t &ticks, double &seconds) const;
    // Seconds since the last lap mark; the mark moves to now.
    double lap();

  private:
    uint64_t first; // reading at start
    uint64_t last;  // reading at the last lap mark
};

// Sets the current second from the time of day, rounded to the nearest second.
void clock_update();
// The same from a given time of day (seconds).
void clock_update_from(double walltime);
// The current second as last updated (0 before the first update).
int64_t current_second();

// FIPS mode is not available in this engine: a request to turn it on is
// recorded and answered false, the first one (after an off) with an error;
// turning it off answers true, with report set writing the change.
bool fipslibinit(bool report);
bool fipslibfinal(bool report);
// The recorded request (1 on, 0 off).
int32_t fipsrequested();
