// accumstat: a timing statistic of one kind of operation. Each finished
// operation adds its seconds; every N-th addition, and every addition that
// took at least the report threshold, traces the running figures.
//
// Thread safety: a plain record of its user; one thread at a time.
#pragma once

#include <stdint.h>

class accumstat
{
  public:
    // name must outlive the statistic; interval 0 reports only slow additions.
    accumstat(const char *name, double threshold, int interval)
        : name(name), threshold(threshold), interval(interval), total(0), count(0), active(0)
    {
    }

    // One finished operation of seconds (one open scope fewer).
    void add(double seconds);
    // The running figures.
    void read(double &total, int &count, int &active) const;

    // Times the scope it lives in and adds its seconds at the end.
    class scope
    {
      public:
        explicit scope(accumstat &stat);
        ~scope();
        scope(const scope &) = delete;
        scope &operator=(const scope &) = delete;

      private:
        accumstat &stat; // the statistic added to
        double start;    // clock at the start, seconds
    };

    const char *name; // shown in the report line
    double threshold; // seconds that are always reported
    int interval;     // every N-th addition is reported
    double total;     // seconds added
    int count;        // additions
    int active;       // scopes open now
};
