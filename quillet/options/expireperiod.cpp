// Retention periods and expire policies.

#include "quillet/options/expireperiod.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/options/retentiontypes.h"

#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

namespace
{

const int64_t TPS = (int64_t)datetime::ticks_per_second;
const int64_t EPOCH = (int64_t)datetime::unix_epoch_seconds;
// Day counts from here on are no durations (the expiry-value conversion
// reads them as absolute times): they are refused.
const int64_t MAX_DAYS = 100000;
// The engine's dates run from 1601 to 30827.
const int64_t FIRST_YEAR = 1601;
const int64_t LAST_YEAR = 30827;
// 30828-01-01 00:00:00 UTC in seconds since 1970.
const int64_t LAST_SECOND = 910670515200LL;

// Splits at the first '=' into two non-empty sides.
bool split_pair(const ustring &text, ustring &name, ustring &rest)
{
    int eq = text.findchar(0, '=');
    if (eq <= 0 || eq == text.length() - 1) return false;
    name = text.substr(0, (unsigned)eq);
    rest = text.substr((unsigned)eq + 1);
    return true;
}

// Policy slots: daily, weekly, monthly, yearly, none.
int policy_slot(const ustring &name)
{
    static const char *const names[] = {"dailies", "weeklies", "monthlies", "yearlies", "none"};
    for (int i = 0; i < 5; i++)
        if (strcasecmp(name.c_str(), names[i]) == 0) return i;
    return -1;
}

ustring datetext(const struct tm &t)
{
    return ustring::sprintf("%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                            t.tm_hour, t.tm_min, t.tm_sec);
}

// Whole seconds since 1970 of an engine time (floor).
int64_t unix_seconds(const datetime &d)
{
    int64_t ticks = (int64_t)d.ticks();
    int64_t s = ticks / TPS;
    if (ticks < 0 && ticks % TPS) s--;
    return s - EPOCH;
}

datetime from_unix_seconds(int64_t s)
{
    return datetime((uint64_t)((s + EPOCH) * TPS));
}

datetime clock_now()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return datetime((uint64_t)(((int64_t)tv.tv_sec + EPOCH) * TPS + (int64_t)tv.tv_usec * 10));
}

} // namespace

bool parse_period(const ustring &text, int32_t &type, int64_t &value)
{
    ustring name, rest;
    if (!split_pair(text, name, rest)) return false;
    static const char *const units[] = {"days", "weeks", "months", "years"};
    for (int32_t i = 0; i < 4; i++)
        if (strcasecmp(name.c_str(), units[i]) == 0) {
            type = i;
            value = strtol(rest.c_str(), nullptr, 0);
            return true;
        }
    return false;
}

int days_in_month(int64_t year, int month)
{
    static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return -1;
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
    return lengths[month - 1];
}

bool expireperiod::isvalid_period(const ustring &text)
{
    int32_t type = 0;
    int64_t value = 0;
    return parse_period(text, type, value);
}

bool expireperiod::calculate_period(const datetime &now, int32_t type, int64_t n, datetime &result,
                                    int32_t &days, bool local)
{
    result = datetime(0);
    days = 0;
    time_t nowsecs = (time_t)unix_seconds(now);
    struct tm cur;
    if (gmtime_r(&nowsecs, &cur) == nullptr) return false;
    debug::print("%s cur_datetime'%s' ptype=%d nval=%ld", KP_FUNC, datetext(cur).c_str(), (int)type, (long)n);
    const bool backward = n < 0;
    // Beyond 40000 years no date is representable, and the bound keeps the
    // month arithmetic from overflowing.
    if (n > 480000 || n < -480000) return false;
    int64_t resultsecs = 0;
    if (type == DAYS || type == WEEKS) {
        int64_t count = backward ? -n : n;
        if (type == WEEKS) count *= 7;
        if (count == 0 || count >= MAX_DAYS) return false;
        int64_t target = nowsecs + (backward ? -count : count) * 86400;
        resultsecs = target;
        int64_t diff = resultsecs - (int64_t)nowsecs;
        days = (int32_t)((diff < 0 ? -diff : diff) / 86400);
    } else if (type == MONTHS || type == YEARS) {
        int64_t year = cur.tm_year + 1900;
        int month = cur.tm_mon + 1;
        int64_t newyear = 0, newmonth = 0;
        if (type == MONTHS && !backward) {
            newyear = year + (n + month - 1) / 12;
            newmonth = (n % 12 + month) % 12;
        } else if (type == MONTHS) {
            newyear = n + month > 0 ? year : year + (n + month) / 12 - 1;
            newmonth = ((month - 1) + n % 12 + 13) % 12;
        } else {
            newyear = year + n;
            newmonth = month;
        }
        if (newmonth == 0) newmonth = 12;
        debug::print("%s new_year=%d cur_year=%d new_month=%d cur_month=%d", KP_FUNC, (int)newyear, (int)year,
                     (int)newmonth, month);
        if (newyear < FIRST_YEAR || newyear > LAST_YEAR) return false;
        int curlength = days_in_month(year, month);
        int newlength = days_in_month(newyear, (int)newmonth);
        debug::print("%s days_in_new_month=%d", KP_FUNC, newlength);
        if (curlength < 0 || newlength < 0) return false;
        int day = cur.tm_mday <= newlength && cur.tm_mday != curlength ? cur.tm_mday : newlength;
        debug::print("%s new_year=%d new_month=%d new_day=%d", KP_FUNC, (int)newyear, (int)newmonth, day);
        struct tm target = cur;
        target.tm_year = (int)(newyear - 1900);
        target.tm_mon = (int)newmonth - 1;
        target.tm_mday = day;
        resultsecs = (int64_t)timegm(&target);
        debug::print("%s newdatetime=%s", KP_FUNC, datetext(target).c_str());
        int64_t diff = resultsecs - (int64_t)time(nullptr);
        days = (int32_t)((diff < 0 ? -diff : diff) / 86400);
        time_t rs = (time_t)resultsecs;
        struct tm shown;
        gmtime_r(&rs, &shown);
        debug::print("%s now='%s' new='%s' days=%d", KP_FUNC, datetext(cur).c_str(), datetext(shown).c_str(),
                     (int)days);
    } else {
        debug::print("%s Invalid period type '%d'.", KP_FUNC, (int)type);
        return false;
    }
    // Day counts can step past the engine's dates as well.
    if (resultsecs + EPOCH < 0 || resultsecs >= LAST_SECOND) return false;
    datetime r = from_unix_seconds(resultsecs);
    if (local) {
        int64_t offset = datetime::zoneoffset();
        if ((int64_t)r.ticks() < offset) throw datetimeerror(datetime_outofrange);
        r = datetime((uint64_t)((int64_t)r.ticks() - offset));
    }
    result = r;
    return true;
}

bool expireperiod::days_until(int32_t type, int64_t n, int32_t &days)
{
    days = 0;
    if (n < 0) return false;
    datetime result;
    return calculate_period(clock_now(), type, n, result, days, false);
}

bool expireperiod::time_before(int32_t type, int64_t n, datetime &result)
{
    result = datetime(0);
    if (n < 0) return false;
    int32_t days = 0;
    return calculate_period(clock_now(), type, -n, result, days, false);
}

bool expireperiod::local_time_after(const datetime &now, int32_t type, int64_t n, datetime &result)
{
    int32_t days = 0;
    return calculate_period(now, type, n, result, days, true);
}

bool expireperiod::isvalid_policy_list(const stringlist &list)
{
    for (uint32_t i = 0; i < list.size(); i++) {
        ustring name, period;
        if (!split_pair(list[i], name, period)) return false;
        if (policy_slot(name) < 0 || !isvalid_period(period)) return false;
    }
    return true;
}

datetime expireperiod::get_policy_expire(const stringlist &list, const datetime &base, uint8_t types)
{
    debug::print("%s Given retention types='%s', expirepolicy_lst='%s'", KP_FUNC,
                 retentiontypes::text(types).c_str(), list.join(' ').c_str());
    if (list.empty()) return base;
    ustring slots[5];
    ustring lastname;
    for (uint32_t i = 0; i < list.size(); i++) {
        ustring name, period;
        if (!split_pair(list[i], name, period)) {
            debug::print("%s policy type or period type are empty.", KP_FUNC);
            return datetime(0);
        }
        lastname = name;
        int slot = policy_slot(name);
        if (slot < 0) {
            debug::print("%s Invalid policy type='%s'", KP_FUNC, name.c_str());
            continue;
        }
        slots[slot] = period;
    }
    const ustring *chosen = nullptr;
    static const struct {
        uint8_t bit;
        int slot;
        const char *name;
    } order[] = {{retentiontypes::yearly, 3, "yearly"},
                 {retentiontypes::monthly, 2, "monthly"},
                 {retentiontypes::weekly, 1, "weekly"},
                 {retentiontypes::daily, 0, "daily"}};
    for (const auto &o : order)
        if ((types & o.bit) && !slots[o.slot].empty()) {
            debug::print("%s using '%s' retention type", KP_FUNC, o.name);
            chosen = &slots[o.slot];
            break;
        }
    if (!chosen && !slots[4].empty()) chosen = &slots[4];
    if (!chosen) {
        debug::print("%s No match rtypes='%s' policy_type='%s'", KP_FUNC, retentiontypes::text(types).c_str(),
                     lastname.c_str());
        return datetime(0);
    }
    int32_t type = 0;
    int64_t n = 0;
    if (!parse_period(*chosen, type, n)) {
        debug::print("%s Unable to parse_period.", KP_FUNC);
        return datetime(0);
    }
    if (n == 0) return datetime(0);
    datetime result;
    int32_t days = 0;
    if (!calculate_period(base, type, n, result, days, false)) {
        debug::print("%s Unable to calculate_period.", KP_FUNC);
        return datetime(0);
    }
    return result;
}
