// The field trace: one appended line per call while the marker file exists.
#include "quillet/base/fieldtrace.h"

#include <atomic>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

namespace
{
std::atomic<bool> traceoff{false};
}

void fieldtrace(const char *text)
{
    if (traceoff.load()) return;
    FILE *f = fopen("/data01/oruveldebug", "r+");
    if (f == nullptr) {
        traceoff.store(true);
        return;
    }
    fseek(f, 0, SEEK_END);
    time_t now = time(nullptr);
    char stamp[32];
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr || strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        stamp[0] = '\0';
    fprintf(f, "[%s %5d] %s\n", stamp, (int)getpid(), text ? text : "");
    fclose(f);
}
