/*
** The progress line of a run started by hand (see kp_progress.h).
*/
#include "liblocal/kp_progress.h"

#include <atomic>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace
{

/* Recursive: a writer holds it across its write, and a message may be written inside another. */
pthread_mutex_t Lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
std::atomic<int> Enabled{-1};   /* -1 not yet decided */
std::atomic<bool> Shown{false}; /* a line is on the terminal now */
double Started = 0;             /* the first report's time */
double Drawn = 0;               /* the last drawing's time */

double now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* A byte count in the unit that keeps it short. */
void amount(char *out, size_t size, double bytes)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        u++;
    }
    if (u == 0)
        snprintf(out, size, "%.0f %s", bytes, units[u]);
    else
        snprintf(out, size, "%.1f %s", bytes, units[u]);
}

/* Writes all of text to standard error's descriptor; the stream's buffer is bypassed. */
void put(const char *text)
{
    size_t n = strlen(text);
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, text, n);
        if (w <= 0) return;
        text += w;
        n -= (size_t)w;
    }
}

/* The latest report, drawn or not. Guarded by Lock. */
struct Counts {
    char verb[64];
    uint64_t entries, bytes, total;
    double at;
} Last = {"", 0, 0, 0, 0};
std::atomic<bool> Pending{false}; /* Last is newer than the line drawn */

/* Draws Last; Lock held. */
void draw()
{
    Drawn = now();
    Pending.store(false);
    double elapsed = Last.at - Started;
    char done[32], of[64] = "", rate[48] = "", line[256];
    amount(done, sizeof done, (double)Last.bytes);
    if (Last.total > 0 && Last.bytes <= Last.total) {
        char all[32];
        amount(all, sizeof all, (double)Last.total);
        snprintf(of, sizeof of, " of %s (%d%%)", all, (int)((double)Last.bytes * 100 / (double)Last.total));
    }
    /* A rate over less than a second says nothing yet. */
    if (elapsed >= 1) {
        char r[32];
        amount(r, sizeof r, (double)Last.bytes / elapsed);
        snprintf(rate, sizeof rate, ", %s/s", r);
    }
    char clock[32];
    kp_progress_clock(clock, sizeof clock, (int64_t)elapsed);
    snprintf(line, sizeof line, "\r\033[K%s: %llu entries, %s%s%s, %s", Last.verb,
             (unsigned long long)Last.entries, done, of, rate, clock);
    put(line);
    Shown.store(true);
}

/* The line is erased at exit too, when nothing else followed it. */
void at_exit()
{
    kp_progress_clear();
}

} // namespace

char *kp_progress_amount(char *out, size_t size, uint64_t bytes)
{
    amount(out, size, (double)bytes);
    return out;
}

char *kp_progress_clock(char *out, size_t size, int64_t seconds)
{
    long s = seconds < 0 ? 0 : (long)seconds;
    snprintf(out, size, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return out;
}

int kp_progress_enabled(void)
{
    int e = Enabled.load();
    if (e < 0) {
        const char *term = getenv("TERM");
        e = isatty(STDERR_FILENO) && !(term != nullptr && strcmp(term, "dumb") == 0) ? 1 : 0;
        Enabled.store(e);
    }
    return e;
}

void kp_progress_report(const char *verb, uint64_t entries, uint64_t bytes, uint64_t total)
{
    if (!kp_progress_enabled()) return;
    pthread_mutex_lock(&Lock);
    double t = now();
    bool first = Started == 0;
    if (first) {
        Started = t;
        atexit(at_exit);
    }
    snprintf(Last.verb, sizeof Last.verb, "%s", verb != nullptr ? verb : "");
    Last.entries = entries;
    Last.bytes = bytes;
    Last.total = total;
    Last.at = t;
    if (!first && t - Drawn < 0.25) {
        /* Kept for the next drawing: the line never goes without the final counts. */
        Pending.store(true);
        pthread_mutex_unlock(&Lock);
        return;
    }
    draw();
    pthread_mutex_unlock(&Lock);
}

void kp_progress_clear(void)
{
    if (!Shown.load() && !Pending.load()) return;
    pthread_mutex_lock(&Lock);
    /* Counts held back by the rate are shown before the line goes: its last figures are the run's. */
    if (Pending.load()) draw();
    if (Shown.load()) {
        put("\r\033[K");
        Shown.store(false);
    }
    pthread_mutex_unlock(&Lock);
}

void kp_progress_begin_write(void)
{
    if (!kp_progress_enabled()) return;
    pthread_mutex_lock(&Lock);
    kp_progress_clear();
}

void kp_progress_end_write(void)
{
    if (!kp_progress_enabled()) return;
    pthread_mutex_unlock(&Lock);
}
