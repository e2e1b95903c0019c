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
std::atomic<int> Enabled{-1};  /* -1 not yet decided */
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

/* The line is erased at exit too, when nothing else followed it. */
void at_exit()
{
    kp_progress_clear();
}

} // namespace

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
    if (!first && t - Drawn < 0.25) {
        pthread_mutex_unlock(&Lock);
        return;
    }
    Drawn = t;
    double elapsed = t - Started;
    char done[32], of[64] = "", rate[48] = "", line[256];
    amount(done, sizeof done, (double)bytes);
    if (total > 0 && bytes <= total) {
        char all[32];
        amount(all, sizeof all, (double)total);
        snprintf(of, sizeof of, " of %s (%d%%)", all, (int)((double)bytes * 100 / (double)total));
    }
    /* A rate over less than a second says nothing yet. */
    if (elapsed >= 1) {
        char r[32];
        amount(r, sizeof r, (double)bytes / elapsed);
        snprintf(rate, sizeof rate, ", %s/s", r);
    }
    long s = (long)elapsed;
    snprintf(line, sizeof line, "\r\033[K%s: %llu entries, %s%s%s, %ld:%02ld:%02ld", verb != nullptr ? verb : "",
             (unsigned long long)entries, done, of, rate, s / 3600, s / 60 % 60, s % 60);
    put(line);
    Shown.store(true);
    pthread_mutex_unlock(&Lock);
}

void kp_progress_clear(void)
{
    if (!Shown.load()) return;
    pthread_mutex_lock(&Lock);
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
