// The option kinds with a closed vocabulary or a side effect on the logs, the
// calendar arithmetic of expiry periods, and the name maps of the log format
// and log zone enumerations.
#include "quillet/options/flagkinds.h"

#include "quillet/base/debug.h"
#include "quillet/options/uflags.h"
#include "quillet/options/utar_flags_enums.h"

#include <atomic>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace
{

std::atomic<const flagoutputswitches *> installedswitches{nullptr};

// A message on the output log's channel, when the process has one.
void logprint(int channel, const ustring &text)
{
    const uflags_outputlog *log = uflags::outputlog();
    if (log != nullptr && log->printlevel != nullptr) log->printlevel(channel, 1, text.c_str());
}

void outputlevel(const flagoutputswitches *out, int channel, int level)
{
    if (out->setlevel != nullptr) out->setlevel(channel, level);
}

void setchannel(const flagoutputswitches *out, int channel, bool on)
{
    if (out->setchannel != nullptr) out->setchannel(channel, on);
}

// The diagnostic log's debug switch, when there is a log.
void setdebugswitch(bool on)
{
    if (debug *d = debug::global()) d->setenabled(on);
}

const int64_t ticksperday = 864000000000LL;
// 100-ns ticks from 1601-01-01 to 1970-01-01.
const int64_t epochticks = 116444736000000000LL;

int daysinmonth(int64_t year, int month)
{
    static const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return -1;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : lengths[month - 1];
}

// The enumeration names of the log options.
struct lognames {
    lognames()
    {
        using namespace utar_flags_enums;
        enumflag<logformat_type>::addname("default", logformat_default);
        enumflag<logformat_type>::addname("iso", logformat_iso);
        enumflag<logzone_type>::addname("default", logzone_default);
        enumflag<logzone_type>::addname("local", logzone_local);
        enumflag<logzone_type>::addname("utc", logzone_utc);
        enumflag<logzone_type>::addname("gmt", logzone_utc);
    }
} registerlognames;

} // namespace

// ---------------------------------------------------------------- output switches

void flagoutputswitches::install(const flagoutputswitches *switches)
{
    installedswitches.store(switches);
}

const flagoutputswitches *flagoutputswitches::installed()
{
    return installedswitches.load();
}

// ---------------------------------------------------------------- expiry periods

bool retentionperiod::parse(const ustring &text, int &unit, int64_t &count)
{
    int eq = text.findchar(0, '=');
    if (eq <= 0 || eq == text.length() - 1) return false;
    ustring name = text.substr(0, (unsigned)eq);
    static const char *const units[] = {"days", "weeks", "months", "years"};
    unit = -1;
    for (int i = 0; i < 4; i++)
        if (strcasecmp(name.c_str(), units[i]) == 0) unit = i;
    if (unit < 0) return false;
    count = strtol(text.c_str() + eq + 1, nullptr, 0);
    return true;
}

bool retentionperiod::isvalidpolicylist(const stringlist &list)
{
    static const char *const names[] = {"dailies", "weeklies", "monthlies", "yearlies", "none"};
    for (uint32_t i = 0; i < list.size(); i++) {
        const ustring &entry = list[i];
        int eq = entry.findchar(0, '=');
        if (eq <= 0 || eq == entry.length() - 1) return false;
        ustring name = entry.substr(0, (unsigned)eq);
        bool known = false;
        for (const char *n : names)
            if (strcasecmp(name.c_str(), n) == 0) known = true;
        int unit = 0;
        int64_t count = 0;
        if (!known || !parse(entry.substr((unsigned)eq + 1), unit, count)) return false;
    }
    return true;
}

bool retentionperiod::calculate(time_t now, int unit, int64_t count, int64_t &ticks, int32_t &days)
{
    ticks = 0;
    days = 0;
    struct tm cur;
    if (gmtime_r(&now, &cur) == nullptr) return false;
    int64_t year = cur.tm_year + 1900;
    int month = cur.tm_mon + 1;
    bool backward = count < 0;
    // A period of more than 40000 years reaches no representable date anyway,
    // and the bound keeps the month arithmetic below from overflowing.
    if (count > 480000 || count < -480000) return false;
    time_t result = 0;
    if (unit == 0 || unit == 1) {
        int64_t n = backward ? -count : count;
        if (unit == 1) n *= 7;
        // Counts of 100000 and more are not day counts (they name absolute times).
        if (n == 0 || n >= 100000) return false;
        result = backward ? now - (time_t)(n * 86400) : now + (time_t)(n * 86400);
    } else if (unit == 2 || unit == 3) {
        int64_t newyear = 0;
        int64_t newmonth = 0;
        if (unit == 2 && !backward) {
            newyear = year + (count + month - 1) / 12;
            newmonth = (count % 12 + month) % 12;
        } else if (unit == 2) {
            newyear = count + month > 0 ? year : year + (count + month) / 12 - 1;
            newmonth = ((month - 1) + count % 12 + 13) % 12;
        } else {
            newyear = year + count;
            newmonth = month;
        }
        if (newmonth == 0) newmonth = 12;
        // The engine's dates run from 1601 to 30827.
        if (newyear < 1601 || newyear > 30827) return false;
        int curlength = daysinmonth(year, month);
        int newlength = daysinmonth(newyear, (int)newmonth);
        if (curlength < 0 || newlength < 0) return false;
        int day = cur.tm_mday <= newlength && cur.tm_mday != curlength ? cur.tm_mday : newlength;
        struct tm target = cur;
        target.tm_year = (int)(newyear - 1900);
        target.tm_mon = (int)newmonth - 1;
        target.tm_mday = day;
        result = timegm(&target);
    } else {
        return false;
    }
    int64_t seconds = (int64_t)result - (int64_t)(unit <= 1 ? now : time(nullptr));
    if (seconds < 0) seconds = -seconds;
    days = (int32_t)(seconds / 86400);
    ticks = (int64_t)result * (ticksperday / 86400) + epochticks;
    return true;
}

// ---------------------------------------------------------------- tristateflag

tristateflag::tristateflag(int32_t *variable, const ustring &n, const ustring &h, int l, int32_t initial)
    : intflag(variable, n, h, l, initial, 0, 0)
{
}

tristateflag::~tristateflag() = default;

bool tristateflag::parse(const char *text, uflags &flags)
{
    ustring lower = ustring(text).tolower();
    if (lower == "disable" || lower == "no") {
        *value = 0;
        return true;
    }
    if (lower == "enable" || lower == "yes") {
        *value = 1;
        return true;
    }
    if (lower == "default" || lower.empty()) {
        *value = 2;
        return true;
    }
    flags.printerror(ustring::sprintf(
        "\"%s\" is not a valid tri-state value.  Choices are \"disable\", \"enable\", \"default\"",
        lower.c_str()));
    return false;
}

ustring tristateflag::defaulttext() const
{
    return ustring::sprintf("[%s]", valuetext().c_str());
}

ustring tristateflag::uitype() const
{
    return "pulldown";
}

ustring tristateflag::valuetext() const
{
    switch (*value) {
    case 0:
        return "disable";
    case 1:
        return "enable";
    case 2:
        return "default";
    default:
        return "unknown";
    }
}

// ---------------------------------------------------------------- paralleltypeflag

paralleltypeflag::paralleltypeflag(int32_t *variable, const ustring &n, const ustring &h, int l,
                                   int32_t initial)
    : intflag(variable, n, h, l, initial)
{
}

paralleltypeflag::~paralleltypeflag() = default;

bool paralleltypeflag::parse(const char *text, uflags &flags)
{
    if (strcmp(text, "by-target") == 0) {
        *value = 1;
        return true;
    }
    if (strcmp(text, "by-volume") == 0) {
        *value = 2;
        return true;
    }
    if (strcmp(text, "parallel-off") == 0) {
        *value = 0;
        return true;
    }
    flags.printerror(
        ustring::sprintf("\"%s\" is not a valid parallel-type flag.  Choices are \"%s\", \"%s\".", text,
                         "by-target", "by-volume"));
    return false;
}

ustring paralleltypeflag::defaulttext() const
{
    return ustring::sprintf("[%s]", valuetext().c_str());
}

ustring paralleltypeflag::valuetext() const
{
    if (*value == 1) return "by-target";
    if (*value == 2) return "by-volume";
    return "parallel-off";
}

// ---------------------------------------------------------------- encryptflag

encryptflag::encryptflag(ustring *variable, const ustring &n, const ustring &h, int l, const ustring &initial)
    : stringflag(variable, n, h, l, initial)
{
}

encryptflag::~encryptflag() = default;

bool encryptflag::parse(const char *text, uflags &flags)
{
    if (!stringflag::parse(text, flags)) return false;
    static const char *const kinds[] = {"proprietary", "tcp", "ssl", "sslverify", "tls", "tls-sa"};
    for (const char *k : kinds)
        if (strcmp(text, k) == 0) return true;
    if (strncmp(text, "ssl:", 4) == 0 || strncmp(text, "sslverify:", 10) == 0) return true;
    flags.printerror(ustring::sprintf("\"%s\" is not a valid encryption type.", text));
    return false;
}

// ---------------------------------------------------------------- verbflag

verbflag::verbflag(int32_t *variable, const ustring &n, const ustring &h, int l, int32_t initial)
    : levelflag(variable, n, h, l, initial)
{
}

verbflag::~verbflag() = default;

bool verbflag::parse(const char *text, uflags &flags)
{
    if (!levelflag::parse(text, flags)) return false;
    const flagoutputswitches *out = flagoutputswitches::installed();
    if (out == nullptr) return true;
    if (name == "verbose")
        outputlevel(out, 5, *value);
    else if (name == "informationals")
        outputlevel(out, 3, *value);
    return true;
}

// ---------------------------------------------------------------- logflag

logflag::logflag(ustring *variable, const ustring &n, const ustring &h, int l, const ustring &initial)
    : stringflag(variable, n, h, l, initial)
{
}

logflag::~logflag() = default;

bool logflag::parse(const char *text, uflags &flags)
{
    if (*text != '\0' && !stringflag::parse(text, flags)) return false;
    const flagoutputswitches *out = flagoutputswitches::installed();
    if (out != nullptr && out->getlevel != nullptr && out->getlevel(3) < 2) outputlevel(out, 3, 2);
    return true;
}

bool logflag::requiresvalue() const
{
    return false;
}

// ---------------------------------------------------------------- outmodflag

outmodflag::outmodflag(bool *variable, const ustring &n, const ustring &h, int l, bool initial)
    : boolflag(variable, n, h, l, initial)
{
}

outmodflag::~outmodflag() = default;

bool outmodflag::parse(const char *text, uflags &flags)
{
    if (!boolflag::parse(text, flags)) return false;
    const flagoutputswitches *out = flagoutputswitches::installed();
    if (out == nullptr) return true;
    bool v = *value;
    if (name == "noinformationals") {
        outputlevel(out, 3, v ? 0 : 1);
    } else if (name == "nowarnings") {
        outputlevel(out, 2, v ? 0 : 1);
    } else if (name == "nostdout") {
        if (out->setstdoutcopy != nullptr) out->setstdoutcopy(!v);
    } else if (name == "showtimestamp") {
        if (out->setstderrtimestamp != nullptr) out->setstderrtimestamp(v);
    } else if (name == "debug") {
        setdebugswitch(v);
        outputlevel(out, 6, v ? 1 : 0);
        if (v) outputlevel(out, 3, 9);
        if (out->unbufferlogfile != nullptr) out->unbufferlogfile();
    } else if (name == "quiet") {
        int lastonchannel = v ? 1 : 4;
        for (int channel = 0; channel < 8; channel++)
            setchannel(out, channel, channel <= lastonchannel);
        if (v) {
            outputlevel(out, 4, 1);
            setdebugswitch(false);
        }
    }
    return true;
}

bool outmodflag::requiresvalue() const
{
    return false;
}

// ---------------------------------------------------------------- periodflag

periodflag::periodflag(int64_t *variable, const ustring &n, const ustring &h, int l, int64_t initial)
    : longlongflag(variable, n, h, l, initial)
{
}

periodflag::~periodflag() = default;

bool periodflag::parse(const char *text, uflags &flags)
{
    if (*text == '\0') {
        flags.printerror(ustring::sprintf("Value required for '%s' flag.", name.c_str()));
        return false;
    }
    ustring given(text);
    if (given.isnumber()) return longlongflag::parse(text, flags);
    int unit = 0;
    int64_t count = 0;
    if (!retentionperiod::parse(given, unit, count)) {
        flags.printerror(ustring::sprintf("\"%s\" is not a valid period flag.  Choices are DAYS=N, WEEKS=N, "
                                          "MONTHS=N, or YEARS=N",
                                          text));
        return false;
    }
    if (count == 0) {
        *value = 0;
        logprint(3, "No scheduled expiration was set.");
        return true;
    }
    int64_t ticks = 0;
    int32_t days = 0;
    if (name != "expires") {
        if (count < 0 || !retentionperiod::calculate(time(nullptr), unit, -count, ticks, days)) return false;
        *value = ticks;
        return true;
    }
    if (unit == 0 || unit == 1) {
        int64_t n = unit == 1 ? count * 7 : count;
        return longlongflag::parse(ustring::sprintf("%lld", (long long)n).c_str(), flags);
    }
    if (count < 0 || !retentionperiod::calculate(time(nullptr), unit, count, ticks, days)) return false;
    *value = days;
    return true;
}

// ---------------------------------------------------------------- expireflag

expireflag::expireflag(stringlist *variable, const ustring &n, const ustring &h, bool split, int l,
                       const ustring &initial)
    : listflag(variable, n, h, split, l, initial)
{
}

expireflag::~expireflag() = default;

bool expireflag::parse(const char *text, uflags &flags)
{
    if (*text == '\0') {
        flags.printerror(ustring::sprintf("Value required for '%s' flag.", name.c_str()));
        return false;
    }
    static const char *const choices =
        "DAILIES=STRING WEEKLIES=STRING, MONTHLIES=STRING, YEARLIES=STRING, NONE=STRING where "
        "STRING=DAYS=N | WEEKS=N | MONTHS=N | YEARS=N";
    ustring given(text);
    if (!given.isnumber()) {
        addtolist(*value, given.tolower(), split != 0);
        if (retentionperiod::isvalidpolicylist(*value)) return true;
    }
    flags.printerror(
        ustring::sprintf("\"%s\" is not a valid expire flag.  Choices are \"%s\".", text, choices));
    return false;
}

// ---------------------------------------------------------------- ignoreerrorsflag

ignoreerrorsflag::ignoreerrorsflag(stringlist *variable, const ustring &n, const ustring &h, bool split,
                                   int l, const ustring &initial)
    : listflag(variable, n, h, split, l, initial)
{
}

ignoreerrorsflag::~ignoreerrorsflag() = default;

bool ignoreerrorsflag::parse(const char *text, uflags &flags)
{
    listflag::parse(text, flags);
    if (!value->empty()) {
        if (debug *d = debug::global()) d->setdowngrades(value->tovector());
    }
    return true;
}
