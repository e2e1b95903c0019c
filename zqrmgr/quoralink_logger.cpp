// The appliance library's log callback: its lines reach the session
// manager's log and the library's own log file.
#include "liblocal/kp_time.h"
#include "zqrmgr/sessionmgr.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

int quoralink_logger(void *, const char *text, int level)
{
    static const char *const forms[5] = {"[Quoralink]-NONE\t%s\n", "[Quoralink]-ERROR\t%s\n",
                                         "[Quoralink]-WARNING\t%s\n", "[Quoralink]-INFO\t%s\n",
                                         "[Quoralink]-DEBUG\t%s\n"};
    if (!text) text = "";
    SessionMgr *m = zqr_sessionmgr();
    if (m && level >= 0 && level <= 4) m->Log(6, forms[level], text);
    ustring path = SessionMgr::LibraryLogPath();
    FILE *f = path.empty() ? nullptr : fopen(path.c_str(), "a");
    if (!f) return 0;
    time64_t now = (time64_t)time(nullptr);
    const char *when = kp_ts_ctime(&now);
    // One line per call: the time text loses its own line end.
    int n = when ? (int)strcspn(when, "\n") : 0;
    fprintf(f, "%.*s\t%s\n", n, when ? when : "", text);
    return fclose(f);
}
