// Calendar conversions of the C library, serialised under timelock.
#include "quillet/base/timelock.h"

#include <string.h>

mtex &timelock()
{
    static mtex m(false);
    return m;
}

time_t timeconv::timenow()
{
    return time(nullptr);
}

void gmtime_locked(time_t seconds, struct tm &out)
{
    mtexscope hold(timelock());
    if (const struct tm *t = gmtime(&seconds))
        out = *t;
    else
        memset(&out, 0, sizeof out);
}

void gmtime_now(struct tm &out)
{
    gmtime_locked(timeconv::timenow(), out);
}

void localtime_locked(time_t seconds, struct tm &out)
{
    mtexscope hold(timelock());
    if (const struct tm *t = localtime(&seconds))
        out = *t;
    else
        memset(&out, 0, sizeof out);
}

void localtime_now(struct tm &out)
{
    localtime_locked(timeconv::timenow(), out);
}

time_t mktime_locked(const struct tm &local)
{
    struct tm copy = local;
    mtexscope hold(timelock());
    return mktime(&copy);
}

bool parsetime(const char *text, const char *format, struct tm &out)
{
    localtime_now(out);
    if (text == nullptr || format == nullptr) return false;
    mtexscope hold(timelock());
    return strptime(text, format, &out) != nullptr;
}

ustring localtimetext(time_t seconds, ustring &zone, int32_t &offset, bool &daylightflag, struct tm *broken)
{
    char text[64] = "";
    {
        mtexscope hold(timelock());
        const struct tm *t = localtime(&seconds);
        if (t != nullptr) {
            if (broken != nullptr) *broken = *t;
            // asctime_r: the result is copied inside the lock all the same.
            if (asctime_r(t, text) == nullptr) text[0] = 0;
        }
        offset = (int32_t)timezone;
        daylightflag = daylight != 0;
        zone = ustring(tzname[daylightflag ? 1 : 0]);
    }
    return ustring(text).striptrailing('\n');
}

ustring ctimetext(time_t seconds)
{
    char text[64] = "";
    mtexscope hold(timelock());
    if (ctime_r(&seconds, text) == nullptr) text[0] = 0;
    return ustring(text).striptrailing('\n');
}

ustring asctimetext(const struct tm &broken)
{
    char text[64] = "";
    mtexscope hold(timelock());
    if (asctime_r(&broken, text) == nullptr) text[0] = 0;
    return ustring(text).striptrailing('\n');
}

ustring copytext(const ustring &text)
{
    return ustring::sprintf("%s", text.c_str());
}
