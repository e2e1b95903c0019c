// The option kinds: parsing value texts into bound variables, default and
// value texts for help lines and records.
#include "quillet/options/baseflag.h"

#include "quillet/options/uflags.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace
{

// A message on the output log's channel, when the process has one.
void logprint(int channel, const ustring &text)
{
    // Both the log and its printlevel can be absent; the message is then dropped.
    const uflags_outputlog *log = uflags::outputlog();
    if (log != nullptr && log->printlevel != nullptr) log->printlevel(channel, 1, text.c_str());
}

// The C library's signed conversion in base 0; false when nothing converted.
bool convertlong(const char *text, long &out, bool &overflow)
{
    // Base 0 takes the base from the prefix: "0x10" gives 16 and "010" gives 8. strtol leaves end
    // at text when it finds no digits, so the result tells that something converted, not that the
    // whole text did.
    char *end = nullptr;
    // strtol sets errno on a range error but does not clear it on success, so an old ERANGE would
    // be taken for an overflow.
    errno = 0;
    out = strtol(text, &end, 0);
    overflow = errno == ERANGE;
    return end != text;
}

// The 64-bit kinds' checks: a value is given and is a number; false after
// reporting which is not so.
bool wholenumber(const char *text, const ustring &name, uflags &flags)
{
    // Tested before isnumber so that a missing value gets its own message.
    if (*text == '\0') {
        flags.printerror(ustring::sprintf("Value required for '%s' flag.", name.c_str()));
        return false;
    }
    if (!ustring(text).isnumber()) {
        flags.printerror(
            ustring::sprintf("Value '%s' is not a valid number for '%s' flag.", text, name.c_str()));
        return false;
    }
    return true;
}

// The real kinds' parse: the whole text is one number (form: its conversion
// and a %c that must find nothing after it), stored into value.
template <class T>
bool realnumber(const char *text, const char *form, const ustring &name, uflags &flags, T *value)
{
    // Converted into a local first, so a rejected text leaves the bound variable as it was.
    T v = 0;
    char after = 0;
    // The count tells whether anything follows the number: "1.5" converts one item, "1.5x"
    // converts two because %c takes the x, and "abc" converts none. A trailing space also counts
    // as something after the number.
    if (sscanf(text, form, &v, &after) != 1) {
        flags.printerror(
            ustring::sprintf("Invalid floating point value '%s' for '%s' flag", text, name.c_str()));
        return false;
    }
    *value = v;
    return true;
}

} // namespace

// ---------------------------------------------------------------- baseflag

baseflag::baseflag(const ustring &flagname, const ustring &helptext, int helplevel)
    : level((int8_t)helplevel), given(false), name(flagname), help(helptext)
{
}

baseflag::~baseflag() = default;

// Runs the text of the environment variable through the kind's own parse, with its checks and
// messages. An unset or empty variable changes nothing; without the test for empty, a boolflag
// would turn on and a levelflag would count up.
void baseflag::parseenv(const ustring &envname, uflags &flags)
{
    if (envname.empty()) return;
    const char *text = getenv(envname.c_str());
    if (text != nullptr && *text != '\0') parse(text, flags);
}

// Empty entries in names are skipped, so a table may have gaps. If nothing remains, the message
// says that the option takes no values instead of ending in an empty list.
void enumflag_reportbadname(uflags &flags, const ustring &optionname, const char *text,
                            const stringlist &names)
{
    ustring legal;
    for (uint32_t i = 0; i < names.size(); i++) {
        if (names[i].empty()) continue;
        if (!legal.empty()) legal.append(", ");
        legal += ustring::sprintf("\"%s\"", names[i].c_str());
    }
    if (legal.empty())
        flags.printerror(ustring::sprintf("\"%s\" flag does not accept any values", optionname.c_str()));
    else
        flags.printerror(ustring::sprintf("\"%s\" is not a valid %s value, legal values are %s", text,
                                          optionname.c_str(), legal.c_str()));
}

// ---------------------------------------------------------------- boolflag

boolflag::boolflag(bool *variable, const ustring &n, const ustring &h, int l, const bool &initial)
    : baseflag(n, h, l), value(variable)
{
    *value = initial;
}

// Without an initial value the bound variable is not written here, so its owner must have set it
// before defaulttext or valuetext reads it. The same holds for the constructors without initial in
// the kinds below.
boolflag::boolflag(bool *variable, const ustring &n, const ustring &h, int l)
    : baseflag(n, h, l), value(variable)
{
}

boolflag::~boolflag() = default;

bool boolflag::parse(const char *text, uflags &flags)
{
    // An empty text means on, which fits requiresvalue returning false: the option can be given
    // bare. Words other than these four, such as "1" or "yes", are rejected and the old value
    // stays.
    if (*text == '\0' || strcasecmp(text, "on") == 0 || strcasecmp(text, "true") == 0) {
        *value = true;
        return true;
    }
    if (strcasecmp(text, "off") == 0 || strcasecmp(text, "false") == 0) {
        *value = false;
        return true;
    }
    flags.printerror(ustring::sprintf("Invalid boolean value '%s' for '%s' flag", text, name.c_str()));
    return false;
}

ustring boolflag::defaulttext() const
{
    // Reads the live variable, as the defaulttext of the other bound kinds does, so the result is
    // the default only until a value has been parsed.
    return *value ? ustring("[True]") : ustring();
}

ustring boolflag::uitype() const
{
    return "checkbox";
}

ustring boolflag::valuetext() const
{
    return *value ? "true" : "false";
}

bool boolflag::requiresvalue() const
{
    return false;
}

// ---------------------------------------------------------------- intflag and its kinds

intflag::intflag(int32_t *variable, const ustring &n, const ustring &h, int l, int32_t initial)
    : baseflag(n, h, l), value(variable), minvalue(0), maxvalue(0)
{
    valuename = "N";
    *value = initial;
}

intflag::intflag(int32_t *variable, const ustring &n, const ustring &h, int l)
    : baseflag(n, h, l), value(variable), minvalue(0), maxvalue(0)
{
    valuename = "N";
}

intflag::intflag(int32_t *variable, const ustring &n, const ustring &h, int l, int32_t initial, int32_t low,
                 int32_t high)
    : baseflag(n, h, l), value(variable), minvalue(low), maxvalue(high)
{
    valuename = "N";
    *value = initial;
}

intflag::~intflag() = default;

// The number path shared by intflag and levelflag. The value is stored only after every check has
// passed, so a failed parse keeps the old one.
bool intflag::parsenumber(const char *text, uflags &flags)
{
    long n = 0;
    bool overflow = false;
    if (!convertlong(text, n, overflow)) {
        flags.printerror(
            ustring::sprintf("Value '%s' is not a valid number for '%s' flag.", text, name.c_str()));
        return false;
    }
    // A maxvalue of 0 means that no range is set. This test precedes the 32-bit one, so with a
    // range of 1 to 10 even a number too large for long is reported against that range, since
    // strtol clamps it to the end of long.
    if (maxvalue != 0 && (n < minvalue || n > maxvalue)) {
        flags.printerror(ustring::sprintf("Value %s is out of range (%d..%d) for '%s' flag.", text, minvalue,
                                          maxvalue, name.c_str()));
        return false;
    }
    // Where long has 64 bits, 3000000000 converts whole and the comparison rejects it. Where long
    // has 32 bits, strtol clamps it to INT32_MAX, which would pass the comparison, and only
    // overflow gives it away.
    if (overflow || n < INT32_MIN || n > INT32_MAX) {
        flags.printerror(
            ustring::sprintf("Value %s for '%s' flag can't be represented on this computer (%d..%d).", text,
                             name.c_str(), INT32_MIN, INT32_MAX));
        return false;
    }
    *value = (int32_t)n;
    return true;
}

bool intflag::parse(const char *text, uflags &flags)
{
    return parsenumber(text, flags);
}

ustring intflag::defaulttext() const
{
    // A zero yields an empty text, so a default of 0 is not shown.
    return *value != 0 ? ustring::sprintf("[%d]", *value) : ustring();
}

ustring intflag::uitype() const
{
    return "integer";
}

ustring intflag::valuetext() const
{
    return ustring::sprintf("%d", *value);
}

bool intflag::requiresvalue() const
{
    return true;
}

levelflag::levelflag(int32_t *variable, const ustring &n, const ustring &h, int l, int32_t initial)
    : intflag(variable, n, h, l, initial)
{
    // The intflag constructor has already set "N"; it is cleared because the number is optional
    // here.
    valuename = ustring();
}

levelflag::levelflag(int32_t *variable, const ustring &n, const ustring &h, int l)
    : intflag(variable, n, h, l)
{
    valuename = ustring();
}

levelflag::~levelflag() = default;

// A bare use counts up and a number sets the level: from 0, two bare uses give 2, then "5" gives 5
// and one more bare use gives 6.
bool levelflag::parse(const char *text, uflags &flags)
{
    if (*text == '\0') {
        // Wrapping at the top would turn "very verbose" into a negative level.
        if (*value < INT32_MAX) (*value)++;
        return true;
    }
    return parsenumber(text, flags);
}

bool levelflag::requiresvalue() const
{
    // The counting in parse depends on this, as it needs the option to be allowed without a value.
    return false;
}

debugflag::debugflag(int32_t *variable, const ustring &n, const ustring &h, int l, int32_t initial)
    : intflag(variable, n, h, l, initial)
{
}

debugflag::debugflag(int32_t *variable, const ustring &n, const ustring &h, int l)
    : intflag(variable, n, h, l)
{
}

debugflag::~debugflag() = default;

// Takes numbers joined by '+' and combines their bits. The first number replaces the old value
// unless the text starts with '+': with 4 stored, "1+2" gives 3 and "+1+2" gives 7. The result is
// true for any text and nothing is reported.
bool debugflag::parse(const char *text, uflags &)
{
    bool orall = *text == '+';
    if (orall) text++;
    bool first = true;
    const char *piece = text;
    for (;;) {
        const char *plus = strchr(piece, '+');
        std::string one = plus ? std::string(piece, (size_t)(plus - piece)) : std::string(piece);
        long n = 0;
        bool overflow = false;
        // A piece without digits counts as 0, so an empty text clears the value, while a lone "+"
        // ORs in 0 and leaves it unchanged.
        if (!convertlong(one.c_str(), n, overflow)) n = 0;
        // Bits stored from earlier pieces stay; if the first piece overflows, the old value is
        // kept whole.
        if (overflow) break; // this number and every later one are dropped
        // Keeps the low 32 bits. Where long has 64 bits, 0x80000000 converts whole and sets the
        // sign bit; -1 sets all 32 bits.
        int32_t bits = (int32_t)(uint32_t)(unsigned long)n;
        if (first && !orall)
            *value = bits;
        else
            *value |= bits;
        first = false;
        if (plus == nullptr) break;
        piece = plus + 1;
    }
    return true;
}

// ---------------------------------------------------------------- 64-bit numbers

longlongflag::longlongflag(int64_t *variable, const ustring &n, const ustring &h, int l,
                           const int64_t &initial)
    : baseflag(n, h, l), value(variable)
{
    valuename = "N";
    *value = initial;
}

longlongflag::longlongflag(int64_t *variable, const ustring &n, const ustring &h, int l)
    : baseflag(n, h, l), value(variable)
{
    valuename = "N";
}

longlongflag::~longlongflag() = default;

bool longlongflag::parse(const char *text, uflags &flags)
{
    // The conversion below gets no end pointer and cannot report bad text itself, so this check
    // has to come first.
    if (!wholenumber(text, name, flags)) return false;
    *value = (int64_t)strtoull(text, nullptr, 0);
    return true;
}

ustring longlongflag::defaulttext() const
{
    return *value != 0 ? ustring::sprintf("[%llu]", (unsigned long long)*value) : ustring();
}

ustring longlongflag::uitype() const
{
    return "integer64";
}

ustring longlongflag::valuetext() const
{
    // Unsigned to match strtoull in parse: a stored -1 prints as 18446744073709551615.
    return ustring::sprintf("%llu", (unsigned long long)*value);
}

bool longlongflag::requiresvalue() const
{
    return true;
}

biglongflag::biglongflag(int64_t *variable, const ustring &n, const ustring &h, int l, const int64_t &initial)
    : baseflag(n, h, l), value(variable)
{
    valuename = "N";
    *value = initial;
}

biglongflag::biglongflag(int64_t *variable, const ustring &n, const ustring &h, int l)
    : baseflag(n, h, l), value(variable)
{
    valuename = "N";
}

biglongflag::~biglongflag() = default;

bool biglongflag::parse(const char *text, uflags &flags)
{
    if (!wholenumber(text, name, flags)) return false;
    *value = (int64_t)ustring(text).tolong(10);
    return true;
}

ustring biglongflag::defaulttext() const
{
    // Shown bare, without the brackets that intflag, longlongflag, doubleflag and floatflag put
    // around their defaults.
    return *value != 0 ? valuetext() : ustring();
}

ustring biglongflag::uitype() const
{
    return "integer64";
}

ustring biglongflag::valuetext() const
{
    // Signed, unlike longlongflag: a stored -1 prints as -1.
    return ustring::sprintf("%lld", (long long)*value);
}

bool biglongflag::requiresvalue() const
{
    return true;
}

// ---------------------------------------------------------------- floating point

doubleflag::doubleflag(double *variable, const ustring &n, const ustring &h, int l, const double &initial)
    : baseflag(n, h, l), value(variable)
{
    valuename = "N";
    *value = initial;
}

doubleflag::doubleflag(double *variable, const ustring &n, const ustring &h, int l)
    : baseflag(n, h, l), value(variable)
{
    valuename = "N";
}

doubleflag::~doubleflag() = default;

bool doubleflag::parse(const char *text, uflags &flags)
{
    // %lf must go with double and the %f in floatflag with float; the wrong one would make sscanf
    // write the wrong number of bytes into the local.
    return realnumber(text, "%lf%c", name, flags, value);
}

ustring doubleflag::defaulttext() const
{
    // The zero test looks at the value before rounding, so 0.0001 is shown as [0.000].
    return *value != 0 ? ustring::sprintf("[%.3f]", *value) : ustring();
}

ustring doubleflag::uitype() const
{
    return "double";
}

ustring doubleflag::valuetext() const
{
    double v = *value;
    // Whole numbers print without decimals and others with three: 5 gives "5" and 2.5 gives
    // "2.500". Beyond the 32-bit range the fraction is dropped in either case, so 3000000000.25
    // gives "3000000000".
    bool outside = v < (double)INT32_MIN || v > (double)INT32_MAX;
    if (outside || v == floor(v)) return ustring::sprintf("%.0f", v);
    return ustring::sprintf("%.3f", v);
}

bool doubleflag::requiresvalue() const
{
    return true;
}

floatflag::floatflag(float *variable, const ustring &n, const ustring &h, int l, const float &initial)
    : baseflag(n, h, l), value(variable)
{
    valuename = "N";
    *value = initial;
}

floatflag::floatflag(float *variable, const ustring &n, const ustring &h, int l)
    : baseflag(n, h, l), value(variable)
{
    valuename = "N";
}

floatflag::~floatflag() = default;

bool floatflag::parse(const char *text, uflags &flags)
{
    return realnumber(text, "%f%c", name, flags, value);
}

ustring floatflag::defaulttext() const
{
    return *value != 0 ? ustring::sprintf("[%.0f]", (double)*value) : ustring();
}

ustring floatflag::uitype() const
{
    return "float";
}

ustring floatflag::valuetext() const
{
    // The text has no decimals, unlike that of doubleflag: 2.75 gives "3", while the variable
    // keeps its fraction.
    return ustring::sprintf("%.0f", (double)*value);
}

bool floatflag::requiresvalue() const
{
    return true;
}

// ---------------------------------------------------------------- texts

stringflag::stringflag(ustring *variable, const ustring &n, const ustring &h, int l, const ustring &initial)
    : baseflag(n, h, l), value(variable)
{
    valuename = "NAME";
    *value = initial;
}

stringflag::stringflag(ustring *variable, const ustring &n, const ustring &h, int l)
    : baseflag(n, h, l), value(variable)
{
    valuename = "NAME";
}

stringflag::~stringflag() = default;

// Any text is accepted, the empty one included, so a value can be set back to empty.
bool stringflag::parse(const char *text, uflags &)
{
    *value = text;
    return true;
}

ustring stringflag::defaulttext() const
{
    // The tables mark "not set" with this four-byte value.
    static const char unset[] = "\x0A\x0C\x03\x04";
    if (value->empty() || *value == ustring(unset)) return ustring();
    return ustring::sprintf("[%s]", value->c_str());
}

ustring stringflag::uitype() const
{
    return "textbox";
}

ustring stringflag::valuetext() const
{
    // The "not set" marker is returned as it stands; defaulttext is the method that hides it.
    return *value;
}

bool stringflag::requiresvalue() const
{
    return true;
}

// The limit applies to parsed texts; initial is stored by the stringflag constructor at its full
// length.
stringnflag::stringnflag(ustring *variable, const ustring &n, const ustring &h, int32_t maxlen, int l,
                         const ustring &initial)
    : stringflag(variable, n, h, l, initial), maxlength(maxlen)
{
}

stringnflag::stringnflag(ustring *variable, const ustring &n, const ustring &h, int32_t maxlen, int l)
    : stringflag(variable, n, h, l), maxlength(maxlen)
{
}

stringnflag::~stringnflag() = default;

bool stringnflag::parse(const char *text, uflags &)
{
    size_t length = strlen(text);
    // A maxlength of 0 or less means no limit. With 8, a text of 8 bytes is stored whole and one
    // of 10 is cut. The sign test must come first, as a negative maxlength cast to size_t would
    // become a huge limit.
    if (maxlength <= 0 || length <= (size_t)maxlength) {
        *value = text;
        return true;
    }
    *value = ustring(text, maxlength);
    logprint(2, ustring::sprintf("Flag --%s=\"%s\" (%d characters) exceeds maximum length of %d, truncated.",
                                 name.c_str(), text, (int)length, maxlength));
    // A cut is logged but is not an error, so the option counts as parsed.
    return true;
}

pathflag::pathflag(ustring *variable, const ustring &n, const ustring &h, int l, const ustring &initial)
    : stringflag(variable, n, h, l, initial)
{
}

pathflag::pathflag(ustring *variable, const ustring &n, const ustring &h, int l)
    : stringflag(variable, n, h, l)
{
}

pathflag::~pathflag() = default;

// Slashes are normalised on the way in, so readers of the variable need not do it. An initial
// value does not pass through here and stays as given.
bool pathflag::parse(const char *text, uflags &)
{
    *value = ustring(text).normalizeslashes(true);
    return true;
}

hiddenstringflag::hiddenstringflag(ustring *variable, const ustring &n, const ustring &h, int l,
                                   const ustring &initial)
    : stringflag(variable, n, h, l, initial)
{
}

hiddenstringflag::hiddenstringflag(ustring *variable, const ustring &n, const ustring &h, int l)
    : stringflag(variable, n, h, l)
{
}

hiddenstringflag::~hiddenstringflag() = default;

bool hiddenstringflag::parse(const char *text, uflags &)
{
    *value = text;
    return true;
}

ustring hiddenstringflag::defaulttext() const
{
    if (value->empty()) return ustring();
    // One asterisk per character, 16 at most: a value of 5 characters shows five, and one of 40
    // shows sixteen.
    int n = value->length() < 16 ? value->length() : 16;
    return ustring::sprintf("[%s]", ustring('*', n).c_str());
}

ustring hiddenstringflag::uitype() const
{
    return "password";
}

ustring hiddenstringflag::valuetext() const
{
    // The same mask stands for every non-empty value, so the text tells only that something is
    // set. Code that needs the real value has to call plainvaluetext.
    return value->empty() ? ustring() : ustring(uflags::hiddenmask);
}

bool hiddenstringflag::ishidden() const
{
    return true;
}

ustring hiddenstringflag::plainvaluetext() const
{
    return *value;
}

// ---------------------------------------------------------------- lists

listflag::listflag(stringlist *variable, const ustring &n, const ustring &h, bool splitting, int l,
                   const ustring &initial)
    : baseflag(n, h, l), value(variable), split(splitting ? 1 : 0)
{
    valuename = "STRING";
    // The initial text goes in as one element even when splitting is on, so "a,b" is not divided
    // here, and it is added after anything the list already holds.
    if (!initial.empty()) value->push_back(initial);
}

listflag::~listflag() = default;

// Shared by listflag and singlelistflag, and it appends without clearing. When not splitting, the
// text becomes one element with its commas kept.
void listflag::addtolist(stringlist &list, const ustring &text, bool splitting)
{
    if (!splitting) {
        list.push_back(text);
        return;
    }
    stringlist pieces = text.tokenizequoted(',', false);
    for (uint32_t i = 0; i < pieces.size(); i++) {
        // Spaces go before the quote test, because a space left in front of a quote would keep it
        // from being seen as the first character.
        ustring piece = pieces[i].strip(2, ' ');
        int first = piece.first();
        // Only a matching pair is removed: 'ab' has length 4 and becomes the 2 characters from
        // position 1. A piece that is just two quotes fails the length test and is stored as it
        // stands.
        if (piece.length() > 2 && (first == '"' || first == '\'') && piece.last() == first)
            piece = piece.substr(1, (unsigned)piece.length() - 2);
        list.push_back(piece);
    }
}

bool listflag::parse(const char *text, uflags &)
{
    // Repeated uses add up: "a" and then "b" leave both in the list, after the initial element if
    // there was one.
    addtolist(*value, text, split != 0);
    return true;
}

ustring listflag::defaulttext() const
{
    return value->empty() ? ustring() : ustring::sprintf("[%s]", value->join(',').c_str());
}

ustring listflag::uitype() const
{
    return "stringlist";
}

ustring listflag::valuetext() const
{
    // An element that itself contains a comma cannot be told from two elements in the joined text.
    return value->join(',');
}

bool listflag::requiresvalue() const
{
    return true;
}

singlelistflag::singlelistflag(stringlist *variable, const ustring &n, const ustring &h, bool splitting,
                               int l, const ustring &defaulttextvalue)
    : baseflag(n, h, l), defaultvalue(defaulttextvalue), value(variable), split(splitting ? 1 : 0)
{
    valuename = "STRING";
    // Unlike the initial text of listflag, the default is split when splitting is on. Elements
    // already in the variable stay in front of it, but only until the first parse clears the list.
    if (!defaultvalue.empty()) listflag::addtolist(*value, defaultvalue, split != 0);
}

singlelistflag::~singlelistflag() = default;

bool singlelistflag::parse(const char *text, uflags &)
{
    // Each use starts again from the default, so the last one wins: with default "a", parsing "b"
    // and then "c" leaves "a" and "c". This is why the default is kept in defaultvalue and not
    // just in the list.
    value->clear();
    if (!defaultvalue.empty()) listflag::addtolist(*value, defaultvalue, split != 0);
    listflag::addtolist(*value, text, split != 0);
    return true;
}

ustring singlelistflag::defaulttext() const
{
    return value->empty() ? ustring() : ustring::sprintf("[%s]", value->join(',').c_str());
}

ustring singlelistflag::uitype() const
{
    return "stringlist";
}

ustring singlelistflag::valuetext() const
{
    return value->join(',');
}

bool singlelistflag::requiresvalue() const
{
    return true;
}

// ---------------------------------------------------------------- obsolete options

obsoleteflag::obsoleteflag(const ustring &n, const ustring &h, int l) : baseflag(n, h, l) {}

obsoleteflag::~obsoleteflag() = default;

// The text is ignored and the result is true, so a retired option gives a message but no parse
// error. There is no bound variable, which is why the text methods below return empty.
bool obsoleteflag::parse(const char *, uflags &)
{
    logprint(3, ustring::sprintf("The flag --%s is no longer supported and will be ignored.", name.c_str()));
    return true;
}

ustring obsoleteflag::defaulttext() const
{
    return ustring();
}

ustring obsoleteflag::uitype() const
{
    return "";
}

ustring obsoleteflag::valuetext() const
{
    return ustring();
}

bool obsoleteflag::requiresvalue() const
{
    // parse ignores its text, so no value is asked for.
    return false;
}

// ---------------------------------------------------------------- pools

// Each kind's objects come from the memory manager's pool under its name.
#define FLAG_POOL(kind, pool)                                                                                \
    void *kind::operator new(size_t size)                                                                    \
    {                                                                                                        \
        return memman::getspace(size, pool);                                                                 \
    }                                                                                                        \
    void kind::operator delete(void *p, size_t size)                                                         \
    {                                                                                                        \
        memman::freespace(p, size, pool);                                                                    \
    }

// One line per kind, so that new and delete name the same pool. A kind without operators of its
// own would inherit those of its base class and draw from that pool. obsoleteflag shares the pool
// of baseflag on purpose of its second argument, not by inheritance.
FLAG_POOL(baseflag, "baseflag")
FLAG_POOL(boolflag, "boolflag")
FLAG_POOL(intflag, "intflag")
FLAG_POOL(levelflag, "levelflag")
FLAG_POOL(debugflag, "debugflag")
FLAG_POOL(longlongflag, "longlongflag")
FLAG_POOL(biglongflag, "biglongflag")
FLAG_POOL(doubleflag, "doubleflag")
FLAG_POOL(floatflag, "floatflag")
FLAG_POOL(stringflag, "stringflag")
FLAG_POOL(stringnflag, "stringnflag")
FLAG_POOL(pathflag, "pathflag")
FLAG_POOL(hiddenstringflag, "hiddenstringflag")
FLAG_POOL(listflag, "listflag")
FLAG_POOL(singlelistflag, "singlelistflag")
FLAG_POOL(obsoleteflag, "baseflag")
