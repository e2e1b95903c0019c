// The stream format names and the main table's option kinds with a grammar of
// their own; the names of the change-journal backup modes.
#include "quillet/options/streamflags.h"

#include "quillet/base/tassoc.h"
#include "quillet/options/uflags.h"
#include "quillet/options/utar_flags_enums.h"

#include <atomic>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace
{

// The names of each stream format number, canonical name first.
const char *const formatnames[][2] = {
    {"none", nullptr},
    {"tar", nullptr},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {"ndmp-qlx", "ovqtar"},
    {"pax", nullptr},
    {nullptr, nullptr},
    {"oqpax", nullptr},
    {"savestream", nullptr},
    {"ndmp-netapp", "dump"},
    {"ndmp-garnetta", "garnetta"},
    {"qmsf", nullptr},
    {"raw", nullptr},
    {"ndmp-zfs", "zfs"},
    {"tidewrit", nullptr},
};
const int32_t formatcount = sizeof(formatnames) / sizeof(formatnames[0]);

// Lower-cased name -> format number of formats 1 to 14, filled on first use
// and kept until the process ends. Made on first use, so that no other unit's
// static initialisation can find it unmade.
tassoc<ustring, int32_t> &formatlookup()
{
    static tassoc<ustring, int32_t> *table = new tassoc<ustring, int32_t>(32, true);
    return *table;
}
std::atomic<bool> formatlookupfilled{false};

struct tidewritnames {
    tidewritnames()
    {
        using namespace utar_flags_enums;
        enumflag<tidewrit_mode_type>::addname("try_synthetic_full", tidewrit_try_synthetic_full);
        enumflag<tidewrit_mode_type>::addname("force_level0_full", tidewrit_force_level0_full);
        enumflag<tidewrit_mode_type>::addname("synthetic_full_only", tidewrit_synthetic_full_only);
    }
} registertidewritnames;

const char *const existingfilenames[] = {"never", "always", "newname", "modified", "newest"};
const char *const openfilenames[] = {"never", "deferred", "newname", "newest"};
const char *const backstatenames[] = {"begin", "partial", "onetime", "final"};
const char *const bmcnames[] = {"none", "sqlserver", "udb", "sybase", "oracle"};

template <size_t N> int32_t countof(const char *const (&)[N])
{
    return (int32_t)N;
}

} // namespace

// ---------------------------------------------------------------- stream format names

stringlist streamformatnames(int32_t n)
{
    stringlist out;
    if (n >= 0 && n < formatcount) {
        for (const char *name : formatnames[n])
            if (name != nullptr) out.push_back(name);
    }
    if (out.empty()) out.push_back(ustring());
    return out;
}

ustring streamformatname(int32_t n)
{
    stringlist names = streamformatnames(n);
    return names.empty() ? ustring() : names[0];
}

int32_t streamformatnumber(const ustring &name)
{
    if (!formatlookupfilled.load()) {
        for (int32_t n = 1; n <= 14; n++) {
            stringlist names = streamformatnames(n);
            for (uint32_t i = 0; i < names.size(); i++)
                if (!names[i].empty()) formatlookup().set(names[i].tolower(), n);
        }
        formatlookupfilled.store(true);
    }
    int32_t n = 0;
    return formatlookup().lookup(name, n) ? n : 0;
}

// ---------------------------------------------------------------- streamformatflag

streamformatflag::streamformatflag(int32_t *variable, const ustring &n, const ustring &h, int l,
                                   int32_t initial)
    : intflag(variable, n, h, l, initial)
{
}

streamformatflag::~streamformatflag() = default;

bool streamformatflag::parse(const char *text, uflags &flags)
{
    ustring lower = ustring(text).tolower();
    *value = streamformatnumber(lower);
    if (*value != 0) return true;
    ustring choices;
    for (int32_t n = 1; n <= 14; n++) {
        ustring name = streamformatname(n);
        if (name.empty()) continue;
        if (!choices.empty()) choices.append(", ");
        choices += ustring::sprintf("\"%s\"", name.c_str());
    }
    flags.printerror(ustring::sprintf("\"%s\" is not a valid streamformat option.  Choices are %s.",
                                      lower.c_str(), choices.c_str()));
    return false;
}

ustring streamformatflag::defaulttext() const
{
    return ustring::sprintf("[%s]", valuetext().c_str());
}

ustring streamformatflag::uitype() const
{
    return "pulldown";
}

ustring streamformatflag::valuetext() const
{
    return streamformatname(*value);
}

// ---------------------------------------------------------------- the choice kinds

choiceflag::choiceflag(int32_t *variable, const ustring &n, const ustring &h, int l, int32_t initial,
                       const char *const *vocabulary, int32_t size, const char *message)
    : intflag(variable, n, h, l, initial), names(vocabulary), count(size), badvalue(message)
{
}

choiceflag::~choiceflag() = default;

bool choiceflag::parse(const char *text, uflags &flags)
{
    for (int32_t i = 0; i < count; i++) {
        if (strcmp(text, names[i]) == 0) {
            *value = i;
            return true;
        }
    }
    flags.printerror(ustring::sprintf(badvalue, text));
    return false;
}

ustring choiceflag::defaulttext() const
{
    return ustring::sprintf("[%s]", valuetext().c_str());
}

ustring choiceflag::uitype() const
{
    return "pulldown";
}

ustring choiceflag::valuetext() const
{
    return *value >= 0 && *value < count ? ustring(names[*value]) : ustring("unknown");
}

existingfileflag::existingfileflag(int32_t *variable, const ustring &n, const ustring &h, int l,
                                   int32_t initial)
    : choiceflag(variable, n, h, l, initial, existingfilenames, countof(existingfilenames),
                 "\"%s\" is not a valid existing file option.  Choices are \"never\" (default), \"always\", "
                 "\"newname\", \"modified\", \"newest\".")
{
}

existingfileflag::~existingfileflag() = default;

openfileflag::openfileflag(int32_t *variable, const ustring &n, const ustring &h, int l, int32_t initial)
    : choiceflag(variable, n, h, l, initial, openfilenames, countof(openfilenames),
                 "\"%s\" is not a valid open file option.  Choices are \"never\" (default), \"deferred\", "
                 "\"newname\", \"newest\".")
{
}

openfileflag::~openfileflag() = default;

backstateflag::backstateflag(int32_t *variable, const ustring &n, const ustring &h, int l, int32_t initial)
    : choiceflag(variable, n, h, l, initial, backstatenames, countof(backstatenames),
                 "\"%s\" is not a valid snapup state option.  Choices are \"begin\", \"partial\", \"final\", "
                 "\"onetime\" (default).")
{
}

backstateflag::~backstateflag() = default;

bmcflag::bmcflag(int32_t *variable, const ustring &n, const ustring &h, int l, int32_t initial)
    : choiceflag(
          variable, n, h, l, initial, bmcnames, countof(bmcnames),
          "\"%s\" is not a valid bmc option.  Choices are \"none\", \"sqlserver\", \"udb\", \"sybase\", "
          "\"oracle\".")
{
}

bmcflag::~bmcflag() = default;

// ---------------------------------------------------------------- deprecatedkeepoldfilesflag

deprecatedkeepoldfilesflag::deprecatedkeepoldfilesflag(int32_t *policy, const ustring &n, const ustring &h,
                                                       int l)
    : intflag(policy, n, h, l)
{
}

deprecatedkeepoldfilesflag::~deprecatedkeepoldfilesflag() = default;

bool deprecatedkeepoldfilesflag::parse(const char *text, uflags &flags)
{
    if (*text == '\0' || strcasecmp(text, "on") == 0 || strcasecmp(text, "true") == 0) {
        *value = 0;
        return true;
    }
    if (strcasecmp(text, "off") == 0 || strcasecmp(text, "false") == 0) {
        *value = 1;
        return true;
    }
    flags.printerror("bad boolean flag");
    return false;
}

// ---------------------------------------------------------------- boolstreamformatflag

boolstreamformatflag::boolstreamformatflag(int32_t *formatvariable, const ustring &n, const ustring &h, int l,
                                           int32_t onvalue)
    : boolflag(&on, n, h, l), on(false), onformat(onvalue), offformat(0), format(formatvariable)
{
}

boolstreamformatflag::~boolstreamformatflag() = default;

bool boolstreamformatflag::parse(const char *text, uflags &flags)
{
    if (!boolflag::parse(text, flags)) return false;
    *format = on ? onformat : offformat;
    return true;
}

// ---------------------------------------------------------------- streamfdbackcompatflag

streamfdbackcompatflag::streamfdbackcompatflag(ustring *stream, const ustring &n, const ustring &h, int l)
    : stringflag(stream, n, h, l)
{
}

streamfdbackcompatflag::~streamfdbackcompatflag() = default;

bool streamfdbackcompatflag::parse(const char *text, uflags &flags)
{
    if (!value->empty()) return true;
    if (*text == '\0') return true;
    // Decimal digits only: a hexadecimal-looking word read in base 10 would
    // silently name descriptor 0.
    const char *digits = *text == '+' || *text == '-' ? text + 1 : text;
    bool decimal = *digits != '\0' && strspn(digits, "0123456789") == strlen(digits);
    if (!decimal) {
        flags.printerror(ustring::sprintf("The value of --%s must be numeric (\"%s\").", name.c_str(), text));
        return false;
    }
    long n = strtol(text, nullptr, 10);
    ustring stream = n >= 0 ? ustring::sprintf("&%ld", n) : ustring();
    return stringflag::parse(stream.c_str(), flags);
}
