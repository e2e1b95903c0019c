// The option kinds with a closed vocabulary or a side effect on the logs, the
// calendar arithmetic of expiry periods, and the name maps of the log format
// and log zone enumerations.
#include "quillet/options/flagkinds.h"

#include "quillet/options/expireperiod.h"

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
    int32_t unit = 0;
    int64_t count = 0;
    if (!parse_period(given, unit, count)) {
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
    int32_t days = 0;
    if (name != "expires") {
        datetime before;
        if (!expireperiod::time_before(unit, count, before)) return false;
        *value = (int64_t)before.ticks();
        return true;
    }
    if (unit == 0 || unit == 1) {
        int64_t n = unit == 1 ? count * 7 : count;
        return longlongflag::parse(ustring::sprintf("%lld", (long long)n).c_str(), flags);
    }
    if (!expireperiod::days_until(unit, count, days)) return false;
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
        if (expireperiod::isvalid_policy_list(*value)) return true;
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
